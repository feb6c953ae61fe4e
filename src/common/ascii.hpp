#pragma once
// ASCII helpers shared by every reader of protocol and settings text.

#include <string>
#include <string_view>

namespace cfs {

/// Whether `c` is a decimal digit, 0-9.
constexpr bool isDigit(char c) noexcept {
  return c >= '0' && c <= '9';
}

/// The value of a hexadecimal digit (0-9, a-f, A-F), or -1.
constexpr int hexValue(char c) noexcept {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The hexadecimal digits by their value, for writing a number or an escape: upper-case for
/// percent-escapes (RFC 3986 2.1), lower-case for chunk sizes and JSON escapes.
inline constexpr std::string_view kUpperHexDigits = "0123456789ABCDEF";
inline constexpr std::string_view kLowerHexDigits = "0123456789abcdef";

/// `c` with A-Z made lower-case; every other byte unchanged.
constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

/// `text` with A-Z made lower-case; every other byte unchanged.
inline std::string asciiLowered(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) c = asciiLower(c);
  return lowered;
}

/// `c` with a-z made upper-case; every other byte unchanged.
constexpr char asciiUpper(char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

/// Whether `a` and `b` are equal when ASCII letters are compared without case.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace cfs
