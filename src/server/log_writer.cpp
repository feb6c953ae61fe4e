#include "server/log_writer.hpp"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include "common/sink_write.hpp"
#include "server/thread_bounds.hpp"
#include "server/thread_start.hpp"

namespace cfs::server {

namespace {

/// Each queued line is preceded by its length in this many bytes.
constexpr std::size_t kLengthBytes = sizeof(std::uint32_t);

timespec monotonicDeadline(std::chrono::milliseconds patience) noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const long long nanoseconds = now.tv_nsec + patience.count() % 1000 * 1000000LL;
  now.tv_sec += static_cast<time_t>(patience.count() / 1000 + nanoseconds / 1000000000);
  now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return now;
}

}  // namespace

LogWriter::LogWriter(int sink, std::span<char> storage) noexcept
    : sink_(sink),
      storage_(storage.data()),
      capacity_(static_cast<std::size_t>(
          std::min<std::uint64_t>(storage.size(), std::numeric_limits<std::uint32_t>::max()))) {
  ::pthread_mutex_init(&mutex_, nullptr);
  ::pthread_cond_init(&queued_, nullptr);
  pthread_condattr_t monotonic;
  ::pthread_condattr_init(&monotonic);
  ::pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
  ::pthread_cond_init(&written_, &monotonic);
  ::pthread_condattr_destroy(&monotonic);
}

LogWriter::~LogWriter() {
  ::pthread_mutex_lock(&mutex_);
  ending_ = true;
  ::pthread_cond_signal(&queued_);
  ::pthread_mutex_unlock(&mutex_);
  if (writerRunning_) ::pthread_join(writer_, nullptr);
  ::pthread_cond_destroy(&written_);
  ::pthread_cond_destroy(&queued_);
  ::pthread_mutex_destroy(&mutex_);
}

bool LogWriter::push(std::initializer_list<std::string_view> pieces) noexcept {
  std::size_t length = 0;
  for (const std::string_view piece : pieces) length += piece.size();
  ::pthread_mutex_lock(&mutex_);
  // Tried again with every line while it fails (no thread can be had, say at the limit of
  // tasks): until then lines wait in the queue, and those that do not fit are dropped, as when
  // the sink takes nothing. Not while a flush writes in its place, which it then goes on doing.
  if (!writerRunning_ && !writing_) writerRunning_ = startWriter();
  // A line that fits the storage fits its four bytes of length: the storage is kept below 4 GiB.
  const bool fits = !closed_ && kLengthBytes + length <= capacity_ - used_;
  if (fits) {
    const auto header = static_cast<std::uint32_t>(length);
    std::size_t at = head_ + used_;
    copyIn(at, std::string_view(reinterpret_cast<const char*>(&header), kLengthBytes));
    at += kLengthBytes;
    for (const std::string_view piece : pieces) {
      copyIn(at, piece);
      at += piece.size();
    }
    used_ += kLengthBytes + length;
    ::pthread_cond_signal(&queued_);
  }
  ::pthread_mutex_unlock(&mutex_);
  return fits;
}

bool LogWriter::flush(std::chrono::milliseconds patience) noexcept {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  const timespec deadline = monotonicDeadline(patience);
  ::pthread_mutex_lock(&mutex_);
  if (used_ > 0 && !writerRunning_) writerRunning_ = startWriter();
  // Without a writer thread the caller writes the lines itself, as it is about to write to the
  // sink anyway, waiting for the sink no longer than its patience.
  while (used_ > 0 && !writerRunning_) {
    if (!writeOldest(giveUp) && std::chrono::steady_clock::now() >= giveUp) break;
  }
  while (used_ > 0) {
    if (::pthread_cond_timedwait(&written_, &mutex_, &deadline) == ETIMEDOUT) break;
  }
  const bool allWritten = used_ == 0;
  if (!allWritten) closed_ = true;
  ::pthread_mutex_unlock(&mutex_);
  return allWritten;
}

void* LogWriter::writerMain(void* self) noexcept {
  static_cast<LogWriter*>(self)->writeLines();
  return nullptr;
}

void LogWriter::writeLines() noexcept {
  ::pthread_mutex_lock(&mutex_);
  for (;;) {
    while (used_ == 0 && !ending_) ::pthread_cond_wait(&queued_, &mutex_);
    if (used_ == 0 || closed_) break;
    writeOldest(std::nullopt);
  }
  ::pthread_mutex_unlock(&mutex_);
}

bool LogWriter::startWriter() noexcept {
  return startThreadWithStack(writer_, kLogWriterStackBytes, &LogWriter::writerMain, this);
}

bool LogWriter::writeOldest(SinkDeadline deadline) noexcept {
  std::uint32_t length = 0;
  copyOut(head_, reinterpret_cast<char*>(&length), kLengthBytes);
  const std::size_t start = (head_ + kLengthBytes) % capacity_;
  const std::size_t first = std::min<std::size_t>(length, capacity_ - start);
  iovec parts[2] = {{storage_ + start, first}, {storage_, length - first}};
  writing_ = true;
  ::pthread_mutex_unlock(&mutex_);
  // A line the sink does not take is dropped, as nothing else could be done with it.
  const bool written = writeToSink(sink_, std::span(parts, parts[1].iov_len > 0 ? 2 : 1), deadline);
  ::pthread_mutex_lock(&mutex_);
  writing_ = false;
  head_ = (head_ + kLengthBytes + length) % capacity_;
  used_ -= kLengthBytes + length;
  if (used_ == 0) ::pthread_cond_broadcast(&written_);
  return written;
}

void LogWriter::copyIn(std::size_t at, std::string_view bytes) noexcept {
  if (bytes.empty()) return;
  at %= capacity_;
  const std::size_t first = std::min(bytes.size(), capacity_ - at);
  std::memcpy(storage_ + at, bytes.data(), first);
  std::memcpy(storage_, bytes.data() + first, bytes.size() - first);
}

void LogWriter::copyOut(std::size_t at, char* out, std::size_t size) const noexcept {
  at %= capacity_;
  const std::size_t first = std::min(size, capacity_ - at);
  std::memcpy(out, storage_ + at, first);
  std::memcpy(out + first, storage_, size - first);
}

}  // namespace cfs::server
