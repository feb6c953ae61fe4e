#pragma once
// What redaction looks for in a run-log line and what it writes in its place: the one home of
// the rule, shared by the redaction of a whole line and that of a line read in pieces.

#include <cstddef>
#include <cstring>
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

/// Where `needle` next starts in `text`, at or after `from`; npos when nowhere. It looks for the
/// needle's byte at `anchor`, one that log lines seldom hold ("J", "k"): memchr then skips most
/// of a line at once, where a search for the first byte would stop at every "e" or "-".
inline std::size_t findAnchored(std::string_view text, std::string_view needle, std::size_t anchor,
                                std::size_t from) noexcept {
  std::size_t at = from + anchor;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, needle[anchor], text.size() - at);
    if (hit == nullptr) return std::string_view::npos;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t start = at - anchor;
    if (text.substr(start, needle.size()) == needle) return start;
    ++at;
  }
  return std::string_view::npos;
}

/// Where the next "eyJ" starts in `text`, at or after `from`; npos when nowhere.
inline std::size_t findTokenPrefix(std::string_view text, std::size_t from) noexcept {
  return findAnchored(text, kTokenPrefix, 2, from);
}

/// Where the next "--token" starts in `text`, at or after `from`; npos when nowhere.
inline std::size_t findTokenOption(std::string_view text, std::size_t from) noexcept {
  return findAnchored(text, kTokenOption, 4, from);
}

}  // namespace cfs
