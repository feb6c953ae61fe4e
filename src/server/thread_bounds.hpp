#pragma once
// How many threads the server runs at most, and what they are for. Plain constants, so that
// the tests that count the server's threads from outside use the same figures.

#include <chrono>
#include <cstddef>

namespace cfs::server {

/// Threads in all; the example unit's TasksMax.
inline constexpr int kMaxThreads = 64;
/// Threads that always exist or may exist apart from the ones started for serving: the main
/// thread, the watcher and the writer of log lines.
inline constexpr int kFixedThreads = 3;
/// Threads started for serving at most: file threads and the main thread's stand-in.
inline constexpr int kMaxStartedThreads = kMaxThreads - kFixedThreads;
/// Requests inside file work at once at most. Each holds a thread of its own, or the main
/// thread; with the main thread's stand-in they fit into kMaxStartedThreads, so a request
/// given a slot never waits for a thread. Further file work waits its turn, holding no thread.
inline constexpr int kMaxFileWork = kMaxStartedThreads - 1;
/// How long the main thread must have been held inside one file work before a stand-in
/// starts: longer than a busy processor's time slice, so that a thread that merely waits for
/// its turn on the processor does not count as held.
inline constexpr std::chrono::milliseconds kHeldThreadPatience{10};
/// Stack of each serving thread and of the watcher: handlers keep their buffers on the heap,
/// and 32-bit boxes have little address space.
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;
/// Stack of the writer of log lines, which only waits and writes.
inline constexpr std::size_t kLogWriterStackBytes = 64 * 1024;

}  // namespace cfs::server
