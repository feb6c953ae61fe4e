#pragma once
// Sets of bytes as 256-entry tables indexed by the byte's value: the character classes of every
// grammar this program reads.

#include <array>
#include <cstddef>
#include <string_view>

namespace cfs {

using ByteSet = std::array<bool, 256>;

/// The set of the bytes of `bytes`.
constexpr ByteSet byteSetOf(std::string_view bytes) {
  ByteSet set{};
  for (const char c : bytes) set[static_cast<unsigned char>(c)] = true;
  return set;
}

/// ALPHA / DIGIT, ASCII only, and the bytes of `extra`.
constexpr ByteSet alphanumericAnd(std::string_view extra) {
  ByteSet set = byteSetOf(extra);
  for (char c = 'a'; c <= 'z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) set[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) set[static_cast<unsigned char>(c)] = true;
  return set;
}

/// Whether `set` holds the byte `c`.
constexpr bool holds(const ByteSet& set, char c) noexcept {
  return set[static_cast<unsigned char>(c)];
}

/// Whether every byte of `text` is in `set`; true for an empty text.
constexpr bool allIn(const ByteSet& set, std::string_view text) noexcept {
  for (const char c : text) {
    if (!holds(set, c)) return false;
  }
  return true;
}

}  // namespace cfs
