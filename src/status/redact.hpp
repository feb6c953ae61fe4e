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

/// Whether `line` ends inside a run of token characters in which "eyJ" stands, too near the end
/// to be a token yet: a line that the end of the file cuts off there, as it is while the line is
/// written, may be a token cut short, whose first bytes redaction would let through.
bool endsInTokenStart(std::string_view line) noexcept;

/// Token characters that make such a line's end a whole token, to be redacted as one.
inline constexpr std::string_view kTokenCompletion = "0000000000000000000000000000000000000000";

}  // namespace cfs
