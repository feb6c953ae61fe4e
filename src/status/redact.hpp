#pragma once
// Hiding tunnel tokens in a run-log line before it leaves the process.

#include <string>
#include <string_view>

namespace cfs {

/// Replaces every token ("eyJ" and 40 or more token characters) by "<token-redacted>", then cuts
/// the line at its first "--token" and appends "--token <redacted>".
std::string redact(std::string_view line);
/// Appends the redacted form of `line` to `out`.
void appendRedacted(std::string& out, std::string_view line);

}  // namespace cfs
