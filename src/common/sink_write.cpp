#include "common/sink_write.hpp"

#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>

namespace cfs {

namespace {

using Clock = std::chrono::steady_clock;

/// SIGPIPE blocked in the calling thread while this lives.
class SigpipeBlocked {
 public:
  SigpipeBlocked() noexcept {
    ::sigemptyset(&pipe_);
    ::sigaddset(&pipe_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_, &before_);
  }
  ~SigpipeBlocked() { ::pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
  SigpipeBlocked(const SigpipeBlocked&) = delete;
  SigpipeBlocked& operator=(const SigpipeBlocked&) = delete;

  /// After a write that failed with EPIPE: takes the SIGPIPE it raised, which waits for this
  /// thread, so that it is not delivered once the mask is restored.
  void takeRaised() noexcept {
    const timespec now{};
    while (::sigtimedwait(&pipe_, nullptr, &now) < 0 && errno == EINTR) {
    }
  }

 private:
  sigset_t pipe_;
  sigset_t before_;
};

/// Waits until `sink` can take bytes, or reports a state that the next write will show; false
/// once `deadline` has passed without that.
bool waitWritable(int sink, Clock::time_point deadline) noexcept {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd ready{sink, POLLOUT, 0};
    const int count =
        ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX)));
    if (count > 0) return true;
    if (count < 0 && errno != EINTR) return false;
    if (count == 0 && left.count() <= 0) return false;
  }
}

/// The first `limit` bytes of `parts`, as pieces in `out`; returns how many pieces.
std::size_t firstBytes(std::span<const iovec> parts, std::size_t limit,
                       std::span<iovec> out) noexcept {
  std::size_t count = 0;
  for (const iovec& part : parts) {
    if (limit == 0 || count == out.size()) break;
    const std::size_t length = std::min(part.iov_len, limit);
    out[count++] = {part.iov_base, length};
    limit -= length;
  }
  return count;
}

}  // namespace

bool writeToSink(int sink, std::span<iovec> parts, SinkDeadline deadline) noexcept {
  SigpipeBlocked blocked;
  std::array<iovec, 8> limited;
  while (!parts.empty()) {
    if (parts.front().iov_len == 0) {
      parts = parts.subspan(1);
      continue;
    }
    std::span<const iovec> now(parts.data(), std::min<std::size_t>(parts.size(), IOV_MAX));
    if (deadline) {
      if (!waitWritable(sink, *deadline)) return false;
      now = std::span(limited.data(), firstBytes(now, PIPE_BUF, limited));
    }
    const ssize_t n = ::writev(sink, now.data(), static_cast<int>(now.size()));
    if (n < 0 && errno == EINTR) continue;
    // Another process may have made the shared descriptor non-blocking: poll waits for room.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline) continue;
    if (n <= 0) {
      if (n < 0 && errno == EPIPE) blocked.takeRaised();
      return false;
    }
    auto done = static_cast<std::size_t>(n);
    while (!parts.empty() && done >= parts.front().iov_len) {
      done -= parts.front().iov_len;
      parts = parts.subspan(1);
    }
    if (!parts.empty()) {
      parts.front().iov_base = static_cast<char*>(parts.front().iov_base) + done;
      parts.front().iov_len -= done;
    }
  }
  return true;
}

}  // namespace cfs
