/*
 * Turns a count of seconds into fixed-width date text by integer arithmetic, without allocating.
 * The count is split into days and seconds of the day, and the days become weekday, year, month
 * and day. Two small writers sharing one cursor then fill the buffer from left to right, so their
 * calls must keep the order of the text.
 */
#include "http/http_date.hpp"

#include <cstdint>

namespace cfs::http {

HttpDate httpDateAt(std::time_t time) noexcept {
  static constexpr std::string_view kDays = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr std::string_view kMonths = "MarAprMayJunJulAugSepOctNovDecJanFeb";
  const auto seconds = static_cast<std::int64_t>(time);
  std::int64_t days = seconds / 86400;
  std::int64_t ofDay = seconds % 86400;
  // Division truncates toward zero, so a time before 1970 needs moving back a day: -1 becomes day
  // -1, second 86399, which is 23:59:59.
  if (ofDay < 0) {
    ofDay += 86400;
    --days;
  }
  // The civil date of a day count, in years that begin in March so that the leap day comes
  // last: 400-year eras of 146,097 days (H. Hinnant's days-to-civil).
  const std::int64_t shifted = days + 719468;
  const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  const std::int64_t ofEra = shifted - era * 146097;
  const std::int64_t yearOfEra = (ofEra - ofEra / 1460 + ofEra / 36524 - ofEra / 146096) / 365;
  const std::int64_t dayOfYear = ofEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Five months from March span 153 days: dayOfYear 250 gives month 8, November, and then day 6.
  const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
  // Months 10 and 11, January and February, belong to the next civil year.
  const std::int64_t year = yearOfEra + era * 400 + (monthFromMarch >= 10 ? 1 : 0);
  const std::int64_t weekday = ((days % 7) + 7) % 7;

  HttpDate out;
  char* at = out.text.data();
  const auto put = [&at](std::string_view text) {
    for (const char c : text) *at++ = c;
  };
  const auto putDigits = [&at](std::int64_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      at[i] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += count;
  };
  put(kDays.substr(static_cast<std::size_t>(weekday) * 3, 3));
  put(", ");
  putDigits(day, 2);
  put(" ");
  put(kMonths.substr(static_cast<std::size_t>(monthFromMarch) * 3, 3));
  put(" ");
  putDigits(year, 4);
  put(" ");
  putDigits(ofDay / 3600, 2);
  put(":");
  putDigits(ofDay / 60 % 60, 2);
  put(":");
  putDigits(ofDay % 60, 2);
  put(" GMT");
  return out;
}

HttpDate httpDateNow() noexcept {
  return httpDateAt(std::time(nullptr));
}

}  // namespace cfs::http
