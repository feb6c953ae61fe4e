#pragma once
// Hiding tunnel tokens in a run-log line before it leaves the process.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "status/redaction_rule.hpp"

namespace cfs {

/// Replaces every token ("eyJ" and 40 or more token characters) by "<token-redacted>", then cuts
/// the line at its first "--token" and appends "--token <redacted>".
std::string redact(std::string_view line);
/// The texts of which redaction needs one to change a line: the start of a token, and the
/// option. A line that holds neither is its own redacted form.
inline constexpr std::array<std::string_view, 2> kRedactionSigns = {kTokenPrefix, kTokenOption};

/// Where kRedactionSigns[sign] next starts in `text`, at or after `from`; npos when nowhere.
std::size_t findRedactionSign(std::string_view text, std::size_t sign, std::size_t from) noexcept;

/// Appends the redacted form of `line` to `out`.
void appendRedacted(std::string& out, std::string_view line);

}  // namespace cfs
