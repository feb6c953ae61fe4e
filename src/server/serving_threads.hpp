#pragma once
// The threads that run the connections, and the file work that may hold one of them.
//
// The main thread runs the event loop: it accepts, reads and writes for every connection, never
// waiting on a client. A handler reads files, which may block (a disk spinning up or seeking, a log
// on a network mount). File work runs in place on the main thread while files answer at once, which
// is every request of such a server, at the cost of two readings of the thread's voluntary context
// switches: a work that blocked slept, and raised the count. The work after one that blocked goes
// to a file thread, started for it at once and ended when no file work is left for it, and so does
// any work that comes while another is in progress. The request goes on there after its file work,
// making its reply and writing what the socket takes at once, until an operation on its socket has
// to wait; the event loop takes it up from then on. Slow files hold the file threads, however short
// each work is, and never the thread that serves everyone else. The first work that ends without
// blocking brings file work back to the main thread. The work that finds the files slow may still
// hold the main thread: when it has been held inside one for a moment, the watcher of the main
// thread starts one more thread to run the event loop in its stead until it comes back. The watcher
// sleeps while the main thread does no file work, so an idle server never wakes.
//
// A request that finds every file-work slot taken waits in a queue, holding no thread, and
// meanwhile watches its client: a client that resets or fails ends its connection at once and
// gives its socket back; one that only stops sending still gets its reply.
//
// Who touches a waiting request's socket. While the request waits, its coroutine is suspended
// and the watch of its client is the connection's one operation in flight (task.hpp). Every
// call on the socket object in that time, starting a watch, starting the next one from the
// watch's handler, and the cancel with which the thread that frees a slot passes it on, is made
// under this object's mutex, so no two overlap, whichever threads make them. What this relies
// on from Asio: an operation in flight holds copies of the descriptor and its state, never the
// socket object, and the reactor completes it and cancels it under a lock of its own for the
// descriptor; so a cancel from one thread may meet the watch completing on another. Handing the
// cancel to the event loop instead would take an allocation, which could fail and leave the
// request waiting for good. The unit test PassesSlotsOnFromFileThreadsWhileTheWaitingClientsSend
// makes the two meet, under ThreadSanitizer in the test command.

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <utility>

#include "server/intrusive_list.hpp"
#include "server/thread_bounds.hpp"

namespace cfs::server {

class ServingThreads {
 public:
  explicit ServingThreads(asio::io_context& io) noexcept : io_(io) {}
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  /// Serves on the calling thread, the main thread, with more threads as file work needs them,
  /// until `io` stops. Returns once no other thread runs `io` and every thread that could end
  /// has ended: the count of threads still held inside file work, which must not find this
  /// object or `io` gone, so that the caller then keeps both.
  int run();
  /// After run() returned: joins the threads that have ended since, and returns the count of
  /// those still held inside file work. Only tests, which go on in the same process, need it:
  /// the server's process ends after run(), and the held threads with it.
  int joinEnded();

  /// Where a file work runs.
  enum class WorkPlace {
    InPlaceOnMainThread,       ///< on the main thread, no other file work being in progress
    OnFileThread,              ///< on a file thread, handed to it
    InPlaceWithoutFileThread,  ///< on the thread that asked, since no file thread could be had
  };

  /// The right to do file work, given back when destroyed; empty when the client went away
  /// while its request waited for one. The work runs on the thread that got the slot, without
  /// waiting for anything but its files, and ends there: the slot tells from that thread's
  /// voluntary context switches whether the work blocked.
  class FileWorkSlot {
   public:
    FileWorkSlot() noexcept = default;
    FileWorkSlot(ServingThreads* owner, WorkPlace place) noexcept;
    FileWorkSlot(FileWorkSlot&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          place_(other.place_),
          switchesBefore_(other.switchesBefore_) {}
    FileWorkSlot& operator=(FileWorkSlot&&) = delete;
    ~FileWorkSlot();
    explicit operator bool() const noexcept { return owner_ != nullptr; }

   private:
    ServingThreads* owner_ = nullptr;
    WorkPlace place_ = WorkPlace::InPlaceOnMainThread;
    long switchesBefore_ = 0;  ///< the thread's voluntary context switches as the work began
  };

  /// Awaited before file work; gives the slot. On the main thread, while files answer at once
  /// and no other file work is in progress, the work goes on in place; otherwise the awaiting
  /// coroutine goes on on a file thread once a slot is free, or gets an empty slot when its
  /// client went away meanwhile. The client's socket is watched only while the request waits
  /// for a slot, when the connection has no other operation in flight.
  class FileWorkEntry : private ListLinks {
   public:
    FileWorkEntry(ServingThreads& owner, asio::ip::tcp::socket& client) noexcept
        : owner_(owner), client_(client) {}
    FileWorkEntry(const FileWorkEntry&) = delete;
    FileWorkEntry& operator=(const FileWorkEntry&) = delete;

    bool await_ready() noexcept {
      granted_ = owner_.tryEnterOnMainThread();
      return granted_;
    }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      awaiting_ = awaiting;
      return owner_.enqueue(*this);
    }
    FileWorkSlot await_resume() noexcept {
      if (!granted_) return {};
      return FileWorkSlot(&owner_, place_);
    }

   private:
    friend class ServingThreads;
    friend class IntrusiveList<FileWorkEntry>;
    /// What the client's socket is watched for while the request waits for a slot.
    enum class ClientWatch { None, Bytes, Errors };

    ServingThreads& owner_;
    asio::ip::tcp::socket& client_;
    std::coroutine_handle<> awaiting_;
    // Guarded by the owner's mutex from the moment the entry is queued.
    bool granted_ = false;
    WorkPlace place_ = WorkPlace::InPlaceOnMainThread;
    ClientWatch watch_ = ClientWatch::None;
    char peeked_ = 0;
  };
  FileWorkEntry enterFileWork(asio::ip::tcp::socket& client) noexcept {
    return FileWorkEntry(*this, client);
  }

 private:
  using Lock = std::unique_lock<std::mutex>;

  bool tryEnterOnMainThread() noexcept;
  /// Queues `entry`; false when it goes on in place at once.
  bool enqueue(FileWorkEntry& entry);
  void leaveFileWork(WorkPlace place, bool blocked) noexcept;
  /// Starts watching the waiting `entry`'s client for `watch`, under the lock; throws when it
  /// cannot.
  void watchWaitingClient(FileWorkEntry& entry, FileWorkEntry::ClientWatch watch);
  /// The watch's handler: goes on with a slot given meanwhile, or watches on, or ends the wait.
  void waitingClientWatched(FileWorkEntry& entry, const std::error_code& error) noexcept;
  /// Hands a granted entry to a file thread, under the lock; false when no thread can be had
  /// for it, and it is then marked to go on in place.
  bool handToFileThread(FileWorkEntry& entry) noexcept;
  /// Starts a thread that runs `main` with this object, under the lock; false when none can
  /// be had.
  bool startThread(void* (*main)(void*)) noexcept;
  static void* serveFileWork(void* self);
  static void* standIn(void* self);
  /// The watcher's thread: watchMainThread() on this object.
  static void* mainThreadWatcherMain(void* self);
  /// Registers the calling started thread to be joined, under the lock.
  void finishThread() noexcept;
  /// Stands a thread in for a main thread held in file work, and joins the ended threads.
  void watchMainThread();
  bool serveOne();
  /// Joins the started threads that have finished, then gives waiting entries the threads that
  /// are free again.
  void joinFinished(Lock& lock);

  asio::io_context& io_;
  std::mutex mutex_;
  std::condition_variable watcherWake_;
  std::condition_variable threadEnded_;
  pthread_t mainThread_{};
  bool filesAnswerAtOnce_ = true;         ///< the last file work to end did not block
  bool mainInFileWork_ = false;           ///< the main thread is inside file work
  std::uint64_t mainFileWorks_ = 0;       ///< file works the main thread has entered, ever
  int inFileWork_ = 0;                    ///< slots taken, the main thread's included
  int started_ = 0;                       ///< threads started and not yet joined
  int standIns_ = 0;                      ///< stand-ins for the main thread serving `io_`
  int looking_ = 0;                       ///< file threads yet to look for an entry
  int runningFileWork_ = 0;               ///< file threads inside an entry's work
  int inPlaceOnStarted_ = 0;              ///< started threads inside file work in place
  int readyCount_ = 0;                    ///< entries in ready_
  IntrusiveList<FileWorkEntry> ready_;    ///< granted a slot, waiting for a file thread
  IntrusiveList<FileWorkEntry> waiting_;  ///< waiting for a slot, oldest first
  struct Finished {
    pthread_t thread;
    pid_t tid;  ///< its task, which outlives the join for a moment
  };
  std::array<Finished, kMaxStartedThreads> finished_{};  ///< started threads to be joined
  int finishedCount_ = 0;
  bool watcherAsleep_ = false;
  bool stopping_ = false;
};

}  // namespace cfs::server
