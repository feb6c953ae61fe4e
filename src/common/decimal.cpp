/*
 * Reads a whole text digit by digit, with appendDigit testing the bound before each step: "256"
 * with max 255 fails at the 6.
 */
#include "common/decimal.hpp"

#include "common/ascii.hpp"

namespace cfs {

std::optional<std::uint64_t> parseDigits(std::string_view text, std::uint64_t max) noexcept {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    const std::optional<std::uint64_t> longer = appendDigit(value, c, max);
    if (!longer) return std::nullopt;
    value = *longer;
  }
  return value;
}

}  // namespace cfs
