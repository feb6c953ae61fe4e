#pragma once
// What redaction looks for in a run-log line and what it writes in its place: the one home of
// the rule, shared by the redaction of a whole line and that of a line read in pieces.

#include <cstddef>
#include <string_view>

#include "common/byte_set.hpp"

namespace cfs {

// token-char = ALPHA / DIGIT / "_" / "+" / "\" / "/" / "=" / "." / "-"
// Any other byte, every byte of a non-ASCII character included, ends a run.
inline constexpr ByteSet kLogTokenChar = alphanumericAnd("_+\\/=.-");

// An encoded token: this prefix, then at least kMinTokenTail token characters.
inline constexpr std::string_view kTokenPrefix = "eyJ";
inline constexpr std::size_t kMinTokenTail = 40;
inline constexpr std::string_view kTokenReplacement = "<token-redacted>";

// Whatever follows this option text on a line may be the token in clear.
inline constexpr std::string_view kTokenOption = "--token";
inline constexpr std::string_view kTokenOptionReplacement = "--token <redacted>";

/// The end of the run of token characters in `text` that starts at `from`.
inline std::size_t tokenRunEnd(std::string_view text, std::size_t from) noexcept {
  while (from < text.size() && holds(kLogTokenChar, text[from])) ++from;
  return from;
}

}  // namespace cfs
