#pragma once
// The HTTP layer's own log lines on standard error.
//
// A serving thread never waits for standard error, which may be a pipe that nobody reads: a
// line is stamped when it is logged and queued, and a writer thread of its own writes the queue
// to standard error (server/log_writer.hpp). While standard error keeps up, every line comes out
// whole and in order. While it takes nothing, up to kLogQueueBytes of lines wait in memory and a
// line that does not fit whole behind them is dropped whole.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace cfs::server {

/// Threads that logging adds to the process: the writer, started by the first line logged, so
/// that a server that never logs has none.
inline constexpr int kLogWriterThreads = 1;
/// Bytes of lines that wait for standard error at most, each line with four bytes of length:
/// some 550 accept-failure lines, which come at 200 a second at most, beside as much again in
/// a pipe's own buffer. Its storage is a fixed array, never allocated; a line longer than
/// 65,532 bytes, the whole queue less the four bytes of its length, is never queued.
inline constexpr std::size_t kLogQueueBytes = 64 * 1024;
/// How long the exit waits for queued lines to be written before its own line.
inline constexpr std::chrono::milliseconds kLogFlushPatience{1000};

/// Queues "YYYY/MM/DD HH:MM:SS " in local time at the moment of the call, `message` and a line
/// feed as one line for standard error, and returns without waiting for it to be written.
void logLine(std::string_view message) noexcept;

/// Waits until every line logged so far is on standard error, or `patience` ran out; true when
/// all are. Running out lets the caller's next write follow at most the line being written,
/// and drops the rest and every later line.
bool flushLogLines(std::chrono::milliseconds patience) noexcept;

}  // namespace cfs::server
