#include "server/serving_threads.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <thread>

#include "server/log.hpp"
#include "server/thread_start.hpp"

namespace cfs::server {

// The fixed threads are the main thread, the watcher and the writer of log lines.
static_assert(kFixedThreads == 2 + kLogWriterThreads);

namespace {

/// How long joining waits at most for the kernel to release a joined thread's task.
constexpr int kTaskReleaseTries = 1000;
constexpr std::chrono::microseconds kTaskReleasePause{50};

bool taskExists(pid_t tid) noexcept {
  return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

/// Times the calling thread has given up the processor of its own accord: to wait for a disk,
/// a lock or a sleep. Being preempted does not count.
long voluntarySwitches() noexcept {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_nvcsw;
}

}  // namespace

ServingThreads::FileWorkSlot::FileWorkSlot(ServingThreads* owner, WorkPlace place) noexcept
    : owner_(owner), place_(place), switchesBefore_(voluntarySwitches()) {}

ServingThreads::FileWorkSlot::~FileWorkSlot() {
  if (owner_ != nullptr) owner_->leaveFileWork(place_, voluntarySwitches() != switchesBefore_);
}

bool ServingThreads::tryEnterOnMainThread() noexcept {
  bool wakeWatcher = false;
  {
    const std::lock_guard lock(mutex_);
    // Only the main thread works in place, and only while files answer at once and no other
    // file work is in progress: then at most one thread that serves `io_` is ever held, and
    // the watcher can tell.
    if (!filesAnswerAtOnce_ || inFileWork_ > 0 || !::pthread_equal(::pthread_self(), mainThread_)) {
      return false;
    }
    ++inFileWork_;
    mainInFileWork_ = true;
    ++mainFileWorks_;
    wakeWatcher = watcherAsleep_;
    watcherAsleep_ = false;
  }
  if (wakeWatcher) watcherWake_.notify_one();
  return true;
}

bool ServingThreads::enqueue(FileWorkEntry& entry) {
  const std::lock_guard lock(mutex_);
  if (inFileWork_ < kMaxFileWork) {
    ++inFileWork_;
    entry.granted_ = true;
    // Goes on here only where no thread can be had: a slow file then holds this thread.
    return handToFileThread(entry);
  }
  // Every slot is taken: the entry waits its turn, and meanwhile watches its client. The
  // watch starts under the lock, so that whoever hands it a slot finds it watching.
  waiting_.pushBack(entry);
  try {
    watchWaitingClient(entry, FileWorkEntry::ClientWatch::Bytes);
  } catch (...) {
    waiting_.remove(entry);
    throw;
  }
  return true;
}

bool ServingThreads::handToFileThread(FileWorkEntry& entry) noexcept {
  // A file thread started and not yet at work takes the entry; otherwise a new one is started
  // for it. A thread at work looks for more when it is done, but its work may be slow.
  const bool threadComing = readyCount_ < looking_;
  if (!threadComing) {
    if (started_ < kMaxStartedThreads && startThread(serveFileWork)) {
      ++looking_;
    } else if (finishedCount_ > 0) {
      // Threads that have ended still count until they are joined; the watcher joins them
      // and then starts one for this entry.
      watcherAsleep_ = false;
      watcherWake_.notify_one();
    } else {
      entry.place_ = WorkPlace::InPlaceWithoutFileThread;
      if (!::pthread_equal(::pthread_self(), mainThread_)) ++inPlaceOnStarted_;
      return false;
    }
  }
  entry.place_ = WorkPlace::OnFileThread;
  ready_.pushBack(entry);
  ++readyCount_;
  return true;
}

void ServingThreads::watchWaitingClient(FileWorkEntry& entry, FileWorkEntry::ClientWatch watch) {
  entry.watch_ = watch;
  const auto watched = [this, &entry](const std::error_code& error, std::size_t = 0) {
    waitingClientWatched(entry, error);
  };
  if (watch == FileWorkEntry::ClientWatch::Bytes) {
    // A peek: bytes of a next request and the client's end of sending stay where they are.
    entry.client_.async_receive(asio::buffer(&entry.peeked_, 1),
                                asio::ip::tcp::socket::message_peek, watched);
  } else {
    entry.client_.async_wait(asio::ip::tcp::socket::wait_error, watched);
  }
}

void ServingThreads::waitingClientWatched(FileWorkEntry& entry,
                                          const std::error_code& error) noexcept {
  Lock lock(mutex_);
  if (entry.granted_) {
    // A slot came, and cancelled the watch so that the request can go on.
    if (handToFileThread(entry)) return;
    lock.unlock();
    entry.awaiting_.resume();
    return;
  }
  if (entry.watch_ == FileWorkEntry::ClientWatch::Bytes && (!error || error == asio::error::eof)) {
    // Bytes of a next request, or a client that has only stopped sending: it still wants its
    // reply, and from now on only an error on the socket ends the wait.
    try {
      watchWaitingClient(entry, FileWorkEntry::ClientWatch::Errors);
      return;
    } catch (...) {
      // Out of memory for the watch: the request cannot go on waiting unwatched.
    }
  }
  // A reset or an error: the client has gone, and the connection ends without a slot.
  waiting_.remove(entry);
  lock.unlock();
  entry.awaiting_.resume();
}

void ServingThreads::leaveFileWork(WorkPlace place, bool blocked) noexcept {
  const std::lock_guard lock(mutex_);
  // Wherever it ran, the work that ends last tells whether the files answer at once now.
  filesAnswerAtOnce_ = !blocked;
  if (place == WorkPlace::InPlaceOnMainThread) {
    mainInFileWork_ = false;
  } else if (place == WorkPlace::OnFileThread) {
    // This thread looks for another entry once its request waits for its client. An entry
    // given a slot meanwhile, this one's included, is left to it: a thread started instead
    // might find no room under the bound, and the entry would then hold the thread that serves.
    ++looking_;
  } else if (place == WorkPlace::InPlaceWithoutFileThread &&
             !::pthread_equal(::pthread_self(), mainThread_)) {
    --inPlaceOnStarted_;
  }
  if (FileWorkEntry* next = waiting_.popFront()) {
    // The slot passes on. Cancelling the watch makes its handler hand the entry to a file
    // thread; nothing here allocates, so the hand-over cannot fail.
    next->granted_ = true;
    std::error_code ignored;
    next->client_.cancel(ignored);
  } else {
    --inFileWork_;
  }
}

bool ServingThreads::serveOne() {
  for (;;) {
    try {
      return io_.run_one() != 0;
    } catch (...) {
      // Every connection catches its own failures; whatever escapes one still ends only that.
    }
  }
}

bool ServingThreads::startThread(void* (*main)(void*)) noexcept {
  pthread_t thread;
  const bool started = startThreadWithStack(thread, kThreadStackBytes, main, this);
  if (started) ++started_;
  return started;
}

void* ServingThreads::serveFileWork(void* started) {
  ServingThreads& self = *static_cast<ServingThreads*>(started);
  Lock lock(self.mutex_);
  --self.looking_;
  while (!self.stopping_) {
    FileWorkEntry* entry = self.ready_.popFront();
    if (entry == nullptr) break;
    --self.readyCount_;
    ++self.runningFileWork_;
    lock.unlock();
    // The request's coroutine runs its handler here and goes on until it waits for its client.
    entry->awaiting_.resume();
    lock.lock();
    --self.runningFileWork_;
    --self.looking_;
  }
  self.finishThread();
  return nullptr;
}

void* ServingThreads::standIn(void* started) {
  ServingThreads& self = *static_cast<ServingThreads*>(started);
  for (;;) {
    // A bounded wait: the main thread, back from its file work, may take any wake-up meant
    // for this thread, and an idle stand-in would then never see that it is no longer needed.
    // It wakes so only while it exists, and ends within one patience period of being surplus.
    try {
      self.io_.run_one_for(kHeldThreadPatience);
    } catch (...) {
      // Every connection catches its own failures; whatever escapes one still ends only that.
    }
    const bool more = !self.io_.stopped();
    const std::lock_guard lock(self.mutex_);
    // Decided under the lock, so that the main thread is never left held with no stand-in.
    if (!more || self.stopping_ || !self.mainInFileWork_) {
      --self.standIns_;
      self.finishThread();
      return nullptr;
    }
  }
}

void* ServingThreads::mainThreadWatcherMain(void* self) {
  static_cast<ServingThreads*>(self)->watchMainThread();
  return nullptr;
}

void ServingThreads::finishThread() noexcept {
  // Nothing waits on this thread in particular: serving awaits only single operations, whose
  // completions go to the shared queue with a wake-up for another thread.
  finished_[finishedCount_++] = {::pthread_self(), static_cast<pid_t>(::gettid())};
  watcherAsleep_ = false;
  watcherWake_.notify_one();
  threadEnded_.notify_all();
}

void ServingThreads::joinFinished(Lock& lock) {
  // A finished thread takes nothing more of ours, the lock included, on its way out.
  while (finishedCount_ > 0) {
    const Finished finished = finished_[--finishedCount_];
    lock.unlock();
    ::pthread_join(finished.thread, nullptr);
    // The join returns once the thread has run its last instruction; its task still counts
    // against the system's limits until the kernel has released it, a moment later.
    for (int tries = 0; tries < kTaskReleaseTries && taskExists(finished.tid); ++tries) {
      std::this_thread::sleep_for(kTaskReleasePause);
    }
    lock.lock();
    --started_;
  }
  // Entries that found every thread taken by threads on their way out get one now.
  while (!stopping_ && readyCount_ > looking_ && started_ < kMaxStartedThreads &&
         startThread(serveFileWork)) {
    ++looking_;
  }
}

// Starts a stand-in when the main thread has been inside one file work for a whole period.
// Sleeps while the main thread does no file work and no started thread waits to be joined.
void ServingThreads::watchMainThread() {
  Lock lock(mutex_);
  while (!stopping_) {
    joinFinished(lock);
    if (!mainInFileWork_ || standIns_ > 0) {
      watcherAsleep_ = true;
      watcherWake_.wait(lock, [this] { return stopping_ || !watcherAsleep_; });
      continue;
    }
    const std::uint64_t heldWork = mainFileWorks_;
    watcherWake_.wait_for(lock, kHeldThreadPatience, [this] { return stopping_; });
    const bool held = mainInFileWork_ && mainFileWorks_ == heldWork;
    if (stopping_ || !held || standIns_ > 0 || started_ >= kMaxStartedThreads) continue;
    if (startThread(standIn)) ++standIns_;
  }
}

int ServingThreads::run() {
  {
    const std::lock_guard lock(mutex_);
    mainThread_ = ::pthread_self();
  }
  // Without a watcher the server still serves everything, only a slow file on the main
  // thread holds up the others.
  pthread_t watcher{};
  const bool watching =
      startThreadWithStack(watcher, kThreadStackBytes, mainThreadWatcherMain, this);
  while (serveOne()) {
  }
  Lock lock(mutex_);
  stopping_ = true;
  watcherAsleep_ = false;
  watcherWake_.notify_all();
  lock.unlock();
  if (watching) ::pthread_join(watcher, nullptr);
  lock.lock();
  // Every started thread not held inside file work finishes now that `io_` has stopped and
  // stopping_ is set, and is waited for; the count of the held ones is decided under the same
  // lock that saw the others end.
  threadEnded_.wait(
      lock, [this] { return started_ - finishedCount_ == runningFileWork_ + inPlaceOnStarted_; });
  joinFinished(lock);
  return started_;
}

int ServingThreads::joinEnded() {
  Lock lock(mutex_);
  joinFinished(lock);
  return started_;
}

}  // namespace cfs::server
