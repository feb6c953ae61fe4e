#pragma once
// The date of a response's Date field: an IMF-fixdate in GMT (RFC 9110 5.6.7).

#include <array>
#include <ctime>
#include <string_view>

namespace cfs::http {

/// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), kept without allocating.
struct HttpDate {
  std::array<char, 29> text{};
  std::string_view view() const noexcept { return {text.data(), text.size()}; }
};

/// The IMF-fixdate of `time`, seconds since 1970 in UTC, for years 1 to 9999.
HttpDate httpDateAt(std::time_t time) noexcept;

/// The IMF-fixdate of the current time.
HttpDate httpDateNow() noexcept;

}  // namespace cfs::http
