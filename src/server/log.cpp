#include "server/log.hpp"

#include <cstdio>
#include <ctime>
#include <string>

#include "common/local_time.hpp"
#include "common/standard_error.hpp"

namespace cfs::server {

namespace {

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
  writeStandardError(line);
}

}  // namespace cfs::server
