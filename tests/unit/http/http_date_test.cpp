#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace cfs::http {
namespace {

TEST(HttpDate, IsAnImfFixdateInGmt) {
  const std::regex imfFixdate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT");
  const std::string now(httpDateNow().view());
  EXPECT_TRUE(std::regex_match(now, imfFixdate)) << now;
}

// The calendar is worked out by hand; the C library's is the reference.
TEST(HttpDate, AgreesWithTheCLibraryAcrossTheCalendar) {
  // 1970 and the second before it, the leap day of 2000, 2100 (no leap year), 2038 and the
  // limits of 32 bits, 1900, the last second of year 9999.
  std::vector<std::int64_t> instants = {0,           -1,          86399,       86400,
                                        951782400,   951868799,   951868800,   4107542399,
                                        4107542400,  2147483647,  2147483648,  1797316710,
                                        -2147483648, -2208988800, 253402300799};
  // Every day's last second over five years.
  for (std::int64_t t = 946684799; t < 946684799 + 5 * 366 * 86400; t += 86400) {
    instants.push_back(t);
  }
  for (const std::int64_t seconds : instants) {
    const auto instant = static_cast<std::time_t>(seconds);
    if (instant != seconds) continue;  // beyond a 32-bit time_t
    std::tm utc{};
    ASSERT_NE(gmtime_r(&instant, &utc), nullptr);
    std::array<char, 64> expected{};
    std::strftime(expected.data(), expected.size(), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    EXPECT_EQ(httpDateAt(instant).view(), std::string_view(expected.data())) << instant;
  }
}

}  // namespace
}  // namespace cfs::http
