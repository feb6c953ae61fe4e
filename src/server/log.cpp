#include "server/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "common/local_time.hpp"

namespace cfs::http {

namespace {

constexpr int kStandardError = 2;

/// "YYYY/MM/DD HH:MM:SS " in the local time zone.
std::string localStamp() {
  const std::tm local = localTimeNow();
  char stamp[32];
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return std::string(stamp, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

void logLine(std::string_view message) {
  std::string line = localStamp();
  line.append(message);
  // A message that already ends its line (a trace) gets no second line feed.
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  // One write keeps lines from both serving threads whole; the loop only finishes a write that
  // a signal or a full pipe cut short.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(kStandardError, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cfs::http
