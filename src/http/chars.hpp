#pragma once
// Character classes of the HTTP/1.x grammar, shared by parser and writer.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "common/ascii.hpp"
#include "common/byte_set.hpp"
#include "common/decimal.hpp"
#include "common/trim.hpp"

namespace cfs::http {

// tchar = "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_" / "`" / "|" /
//         "~" / DIGIT / ALPHA                                               (RFC 9110 5.6.2)
inline constexpr ByteSet kTokenChar = alphanumericAnd("!#$%&'*+-.^_`|~");

// Bytes a path may carry unescaped: unreserved / sub-delims / ":" / "@" / "/" (RFC 3986 3.3),
// plus "[" and "]", which browsers leave alone, and "%", which starts an escape.
inline constexpr ByteSet kPathChar = alphanumericAnd("-._~!$&'()*+,;=:@/[]%");

// Bytes a Host field value may hold: reg-name, IP-literal and port characters, "%" for
// escapes and IPv6 zones.
inline constexpr ByteSet kHostChar = alphanumericAnd("!$%&'()*+,-.:;=[]_~");

// Bytes a field value may hold: field-vchar, SP, HTAB and obs-text (RFC 9110 5.5), that is every
// byte but the control bytes other than HTAB, and DEL. Chunk extensions and trailers hold the
// same.
inline constexpr ByteSet kFieldValueChar = [] {
  ByteSet set{};
  for (int byte = 0x20; byte <= 0xff; ++byte) set[byte] = byte != 0x7f;
  set['\t'] = true;
  return set;
}();

inline bool isToken(std::string_view text) noexcept {
  return !text.empty() && allIn(kTokenChar, text);
}

/// A blank or a tab, of which optional white space is made (OWS, RFC 9110 5.6.3).
constexpr bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t';
}

/// `text` without leading and trailing blanks and tabs.
constexpr std::string_view trimBlanks(std::string_view text) noexcept {
  return trimBytes(text, isBlank);
}

/// Whether the comma-separated list `value` holds `token`, compared case-insensitively.
constexpr bool listHasToken(std::string_view value, std::string_view token) noexcept {
  while (true) {
    const std::size_t comma = value.find(',');
    if (equalsIgnoreCase(trimBlanks(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

/// The largest length this server reads, in a request or from a handler: a signed 64-bit integer.
inline constexpr std::uint64_t kMaxLength = std::numeric_limits<std::int64_t>::max();

/// A length written as 1*DIGIT (RFC 9110 8.6) up to kMaxLength; nullopt for anything else, an
/// empty text included.
inline std::optional<std::uint64_t> parseLength(std::string_view text) noexcept {
  return parseDigits(text, kMaxLength);
}

}  // namespace cfs::http
