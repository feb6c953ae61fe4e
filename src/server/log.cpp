#include "server/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <new>

#include "common/local_time.hpp"
#include "server/log_writer.hpp"

namespace cfs::server {

namespace {

/// Long enough for any year the clock can show.
constexpr std::size_t kStampBytes = 32;

/// Writes "YYYY/MM/DD HH:MM:SS " in the local time zone to `stamp` and returns its length.
std::size_t formatStamp(char (&stamp)[kStampBytes]) noexcept {
  const std::tm local = localTimeNow();
  const int n =
      std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return n > 0 ? std::min(static_cast<std::size_t>(n), kStampBytes - 1) : 0;
}

char queueStorage[kLogQueueBytes];
alignas(LogWriter) unsigned char writerPlace[sizeof(LogWriter)];

/// Made on first use and never destroyed: when the process ends, its thread may still be inside
/// a write that standard error does not take.
LogWriter& standardErrorWriter() noexcept {
  static LogWriter* const writer = new (writerPlace) LogWriter(STDERR_FILENO, queueStorage);
  return *writer;
}

}  // namespace

void logLine(std::string_view message) noexcept {
  char stamp[kStampBytes];
  const std::size_t stampLength = formatStamp(stamp);
  // A message that already ends its line (a trace) gets no second line feed.
  const std::string_view end = message.empty() || message.back() != '\n' ? "\n" : "";
  standardErrorWriter().push({std::string_view(stamp, stampLength), message, end});
}

bool flushLogLines(std::chrono::milliseconds patience) noexcept {
  return standardErrorWriter().flush(patience);
}

}  // namespace cfs::server
