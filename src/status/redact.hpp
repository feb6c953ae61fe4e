#pragma once
// Hiding tunnel tokens in a run-log line before it leaves the process.

#include <array>
#include <string>
#include <string_view>

namespace cfs {

/// Replaces every token ("eyJ" and 40 or more token characters) by "<token-redacted>", then cuts
/// the line at its first "--token" and appends "--token <redacted>".
std::string redact(std::string_view line);
/// Bytes of which redaction needs one to change a line: "J" of "eyJ", "k" of "--token". A line
/// that holds none of them is its own redacted form.
inline constexpr std::array<char, 2> kTokenSignBytes = {'J', 'k'};

/// Appends the redacted form of `line` to `out`.
void appendRedacted(std::string& out, std::string_view line);

}  // namespace cfs
