#pragma once
// Unsigned decimal numbers as protocols and system files write them: ASCII digits and nothing
// else, read without overflow.

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace cfs {

/// `value` with the ASCII digit `digit` written after it, when that is at most `max`; nullopt
/// when it would be larger. For a reader that sees a number one digit at a time.
constexpr std::optional<std::uint64_t> appendDigit(std::uint64_t value, char digit,
                                                   std::uint64_t max) noexcept {
  const auto next = static_cast<std::uint64_t>(digit - '0');
  // value * 10 + next <= max, asked without computing what could overflow.
  if (next > max || value > (max - next) / 10) return std::nullopt;
  return value * 10 + next;
}

/// The value of `text` when it is one or more ASCII digits and at most `max`; nullopt for any
/// other text: an empty one, one with a sign or a blank, or a larger number. Leading zeros are
/// allowed.
std::optional<std::uint64_t> parseDigits(std::string_view text, std::uint64_t max) noexcept;

/// parseDigits up to the largest value of `Unsigned`, in that type.
template <std::unsigned_integral Unsigned>
std::optional<Unsigned> parseDigitsAs(std::string_view text) noexcept {
  const std::optional<std::uint64_t> value =
      parseDigits(text, std::numeric_limits<Unsigned>::max());
  if (!value) return std::nullopt;
  return static_cast<Unsigned>(*value);
}

}  // namespace cfs
