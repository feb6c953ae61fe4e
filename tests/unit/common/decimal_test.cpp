/*
 * Checks that digit text becomes a number only when all of it is digits and the value stays within
 * an inclusive limit, given either as an argument or by the result type. Refusal is an empty
 * optional, which keeps it apart from a parsed zero.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace cfs {
namespace {

TEST(ParseDigits, ReadsDigitsUpToTheLargestValueAllowed) {
  struct Case {
    std::string_view name, text;
    std::uint64_t max;
    std::optional<std::uint64_t> want;
  };
  constexpr std::uint64_t kAny = UINT64_MAX;
  // Leading zeros do not count against the limit, however many there are. 18446744073709551616 is
  // 2^64 and would wrap to 0 if the overflow went unnoticed. In ASCII ":" follows "9" and "/"
  // precedes "0", so these rows catch a digit range that is one too wide.
  constexpr Case kCases[] = {
      {"zero", "0", kAny, 0},
      {"leading zeros", "000123", kAny, 123},
      {"the largest allowed", "65535", 65535, 65535},
      {"one above it", "65536", 65535, std::nullopt},
      {"a digit too many", "655350", 65535, std::nullopt},
      {"every 64-bit value", "18446744073709551615", kAny, UINT64_MAX},
      {"one past 64 bits", "18446744073709551616", kAny, std::nullopt},
      {"zeros before the largest", "0000000000000000000000065535", 65535, 65535},
      {"a single digit above a small largest", "8", 7, std::nullopt},
      {"empty", "", kAny, std::nullopt},
      {"plus sign", "+1", kAny, std::nullopt},
      {"minus sign", "-1", kAny, std::nullopt},
      {"blank before", " 1", kAny, std::nullopt},
      {"blank after", "1 ", kAny, std::nullopt},
      {"letter", "1a", kAny, std::nullopt},
      {"hexadecimal", "0x1", kAny, std::nullopt},
      {"byte after 9", "1:", kAny, std::nullopt},
      {"byte before 0", "1/", kAny, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseDigits(c.text, c.max), c.want);
  }
}

TEST(ParseDigits, ReadsUpToTheLargestValueOfAType) {
  EXPECT_EQ(parseDigitsAs<std::uint16_t>("65535"), std::uint16_t{65535});
  // 65536 would become 0 if it were narrowed to 16 bits before the check.
  EXPECT_EQ(parseDigitsAs<std::uint16_t>("65536"), std::nullopt);
  EXPECT_EQ(parseDigitsAs<std::uint32_t>("4294967295"), std::uint32_t{4294967295u});
  EXPECT_EQ(parseDigitsAs<std::uint32_t>("4294967296"), std::nullopt);
}

}  // namespace
}  // namespace cfs
