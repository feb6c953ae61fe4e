#pragma once
// The threads that run the connections, and the file work that may hold one of them.
//
// One thread serves every connection: it accepts, reads, runs handlers and writes, never
// waiting on a client. A handler reads files, which may block (a disk spinning up, a log on a
// network mount). While every serving thread has been held inside file work for a moment, a
// watcher starts one more, so that a slow file delays the others by that moment at most; a
// thread that comes back from file work to find enough free threads ends. The watcher sleeps
// while no file work is in progress, so an idle server never wakes.

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace cfs::server {

/// Threads in all, the main thread and the watcher included; the example unit's TasksMax.
inline constexpr int kMaxThreads = 64;
/// Threads that serve connections at most: all but the watcher.
inline constexpr int kMaxServingThreads = kMaxThreads - 1;
/// Requests inside file work at once at most: one serving thread always stays free for
/// accepts, reads and replies that need no file. Further file work waits its turn, holding
/// no thread.
inline constexpr int kMaxFileWork = kMaxServingThreads - 1;
/// How long every serving thread must have been held inside file work before another starts:
/// longer than a busy processor's time slice, so that a thread that merely waits for its turn
/// on the processor does not count as held.
inline constexpr std::chrono::milliseconds kHeldThreadPatience{10};
/// Stack of each thread started here: handlers keep their buffers on the heap, and 32-bit
/// boxes have little address space.
inline constexpr std::size_t kThreadStackBytes = 256 * 1024;

class ServingThreads {
 public:
  explicit ServingThreads(asio::io_context& io) noexcept : io_(io) {}
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  /// Serves on the calling thread, with more threads as file work needs them, until `io`
  /// stops. Returns once no other thread runs `io`, except threads still held inside file
  /// work: those are told to end, and `leftBusy()` counts them.
  void run();
  /// Threads still inside file work after run() returned; they must not find this object or
  /// `io` gone, so the caller then keeps both.
  int leftBusy();

  /// The right to do file work on the calling thread, given back when destroyed.
  class FileWorkSlot {
   public:
    FileWorkSlot() noexcept = default;
    explicit FileWorkSlot(ServingThreads* owner) noexcept : owner_(owner) {}
    FileWorkSlot(FileWorkSlot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    FileWorkSlot& operator=(FileWorkSlot&& other) noexcept {
      std::swap(owner_, other.owner_);
      return *this;
    }
    ~FileWorkSlot();
    explicit operator bool() const noexcept { return owner_ != nullptr; }

   private:
    ServingThreads* owner_ = nullptr;
  };

  /// Awaited for a slot: at once while fewer than kMaxFileWork requests are inside file work,
  /// else once one leaves. The waiting holds no thread.
  class FileWorkEntry {
   public:
    explicit FileWorkEntry(ServingThreads& owner) noexcept : owner_(owner) {}
    bool await_ready() noexcept { return owner_.tryEnterFileWork(); }
    bool await_suspend(std::coroutine_handle<> waiting) { return owner_.waitForFileWork(waiting); }
    FileWorkSlot await_resume() noexcept { return FileWorkSlot(&owner_); }

   private:
    ServingThreads& owner_;
  };
  FileWorkEntry enterFileWork() noexcept { return FileWorkEntry(*this); }

 private:
  bool tryEnterFileWork() noexcept;
  bool waitForFileWork(std::coroutine_handle<> waiting);
  void leaveFileWork();
  void watch();
  bool serveOne();
  /// Starts a thread with a small stack that runs serveExtra; false when none can be had.
  bool startExtraThread() noexcept;
  void serveExtra();
  /// Joins the started threads that have finished serving.
  void joinFinished(std::unique_lock<std::mutex>& lock);

  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable watcherWake_;
  std::condition_variable threadEnded_;
  int serving_ = 0;     ///< threads running io_, the calling one of run() included
  int inFileWork_ = 0;  ///< requests inside file work, each on its own serving thread
  int started_ = 0;     ///< threads started by the watcher and not yet joined
  struct Finished {
    pthread_t thread;
    pid_t tid;  ///< its task, which outlives the join for a moment
  };
  std::array<Finished, kMaxServingThreads> finished_{};  ///< started threads to be joined
  int finishedCount_ = 0;
  std::uint64_t ended_ = 0;  ///< file work that has ended, ever
  bool watcherAsleep_ = false;
  bool stopping_ = false;
  std::deque<std::coroutine_handle<>> waiting_;  ///< requests waiting for a slot, oldest first
};

}  // namespace cfs::server
