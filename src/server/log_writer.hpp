#pragma once
// Log lines on their way to a descriptor: queued by the threads that log, written by a thread of
// their own.
//
// A thread that logs only copies its line into the queue; it never waits for the descriptor,
// which may be a pipe that nobody reads. The queue's storage is given once and never grows, so
// while the descriptor takes nothing memory stays bounded: a line that does not fit whole in the
// space left is dropped whole, and lines are queued again once older ones have been written.
//
// The writer thread starts with the first line and sleeps on a condition variable whenever the
// queue is empty. It writes the lines oldest first, each with one call, so that a line of up to
// PIPE_BUF bytes stays whole on a pipe that other writers share. A line that the descriptor
// refuses, a pipe whose reader has gone among them, is dropped (common/sink_write.hpp).
//
// Every member may be called from any thread; the mutex guards the queue's positions and flags.
// The thread that writes the oldest line reads its bytes without the mutex: push() only fills
// the free space, and a line leaves the queue only once it has been written.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "common/sink_write.hpp"

namespace cfs::server {

class LogWriter {
 public:
  /// Queues lines in `storage`, which must outlive the writer, and writes them to `sink`.
  LogWriter(int sink, std::span<char> storage) noexcept;
  /// Ends the writer thread once every queued line is written: the sink must take them.
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  /// Queues the concatenation of `pieces` as one line; false when the line was dropped.
  bool push(std::initializer_list<std::string_view> pieces) noexcept;

  /// Waits until every queued line is written or `patience` ran out; true when all were.
  /// Running out stops the writer after the line it is writing, and later lines are dropped:
  /// then what the caller writes to the sink next is followed by that one line at most.
  bool flush(std::chrono::milliseconds patience) noexcept;

 private:
  static void* writerMain(void* self) noexcept;
  void writeLines() noexcept;
  /// With the mutex held: starts the writer thread, false when none can be had.
  bool startWriter() noexcept;
  /// With the mutex held: writes the oldest line, without the mutex while writing, waiting for
  /// the sink until `deadline` at most; false when the line was dropped.
  bool writeOldest(SinkDeadline deadline) noexcept;
  void copyIn(std::size_t at, std::string_view bytes) noexcept;
  void copyOut(std::size_t at, char* out, std::size_t size) const noexcept;

  const int sink_;
  char* const storage_;
  const std::size_t capacity_;
  // The C library's own primitives: they never throw and their waits take no allocation.
  pthread_mutex_t mutex_;
  pthread_cond_t queued_;   ///< a line was queued, or the writer is to end
  pthread_cond_t written_;  ///< the queue ran empty; waited on with the monotonic clock
  std::size_t head_ = 0;    ///< offset of the oldest queued byte
  std::size_t used_ = 0;    ///< bytes queued, each line after its length
  pthread_t writer_{};
  bool writerRunning_ = false;
  bool writing_ = false;  ///< the oldest line is being written, by the writer or a flush
  bool ending_ = false;   ///< the destructor waits for the writer
  bool closed_ = false;   ///< a flush ran out of patience
};

}  // namespace cfs::server
