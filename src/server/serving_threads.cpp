#include "server/serving_threads.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace cfs::server {

ServingThreads::FileWorkSlot::~FileWorkSlot() {
  if (owner_ != nullptr) owner_->leaveFileWork();
}

bool ServingThreads::tryEnterFileWork() noexcept {
  bool wakeWatcher = false;
  {
    const std::lock_guard lock(mutex_);
    if (inFileWork_ >= kMaxFileWork) return false;
    ++inFileWork_;
    wakeWatcher = watcherAsleep_;
    watcherAsleep_ = false;
  }
  if (wakeWatcher) watcherWake_.notify_one();
  return true;
}

bool ServingThreads::waitForFileWork(std::coroutine_handle<> waiting) {
  for (;;) {
    // A slot may have come free since the first try.
    if (tryEnterFileWork()) return false;
    const std::lock_guard lock(mutex_);
    if (inFileWork_ >= kMaxFileWork) {
      // The slot is handed over by the request that leaves file work next.
      waiting_.push_back(waiting);
      return true;
    }
  }
}

void ServingThreads::leaveFileWork() {
  std::coroutine_handle<> next;
  bool surplus = false;
  {
    const std::lock_guard lock(mutex_);
    ++ended_;
    if (!waiting_.empty()) {
      next = waiting_.front();
      waiting_.pop_front();
    } else {
      --inFileWork_;
      surplus = serving_ - inFileWork_ > 1;
    }
  }
  try {
    // The waiting request goes on in turn on a serving thread, not inside this one's handler.
    if (next) asio::post(io_, [next] { next.resume(); });
    // A thread that is no longer needed may be idle: a wake-up lets it see that and end.
    if (surplus) asio::post(io_, [] {});
  } catch (...) {
    // Out of memory: the waiting request keeps its place, and the slot goes back.
    if (next) {
      const std::lock_guard lock(mutex_);
      --inFileWork_;
      try {
        waiting_.push_front(next);
      } catch (...) {
      }
    }
  }
}

namespace {

/// How long the watcher waits at most for the kernel to release a joined thread's task.
constexpr int kTaskReleaseTries = 1000;
constexpr std::chrono::microseconds kTaskReleasePause{50};

bool taskExists(pid_t tid) noexcept {
  return ::syscall(SYS_tgkill, ::getpid(), tid, 0) == 0;
}

}  // namespace

bool ServingThreads::serveOne() {
  for (;;) {
    try {
      return io_.run_one() != 0;
    } catch (...) {
      // Every connection catches its own failures; whatever escapes one still ends only that.
    }
  }
}

bool ServingThreads::startExtraThread() noexcept {
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  pthread_t thread;
  const auto main = [](void* owner) -> void* {
    static_cast<ServingThreads*>(owner)->serveExtra();
    return nullptr;
  };
  const bool started = ::pthread_create(&thread, &attributes, main, this) == 0;
  ::pthread_attr_destroy(&attributes);
  return started;
}

void ServingThreads::serveExtra() {
  for (;;) {
    if (!serveOne()) {
      const std::lock_guard lock(mutex_);
      --serving_;
      break;
    }
    const std::lock_guard lock(mutex_);
    // Decided under the lock, so that two threads never both leave the last free one alone.
    if (stopping_ || serving_ - inFileWork_ > 1) {
      // Nothing waits on this thread in particular: serving awaits only single operations,
      // whose completions go to the shared queue with a wake-up for another thread.
      --serving_;
      break;
    }
  }
  const std::lock_guard lock(mutex_);
  finished_[finishedCount_++] = {::pthread_self(), ::gettid()};
  threadEnded_.notify_all();
}

void ServingThreads::joinFinished(std::unique_lock<std::mutex>& lock) {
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
}

// Starts a serving thread when every serving thread has been inside file work for a whole
// period in which no file work ended. Sleeps while no file work is in progress.
void ServingThreads::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    joinFinished(lock);
    if (inFileWork_ == 0) {
      watcherAsleep_ = true;
      watcherWake_.wait(lock, [this] { return stopping_ || !watcherAsleep_; });
      continue;
    }
    const std::uint64_t endedBefore = ended_;
    const bool allHeldBefore = inFileWork_ >= serving_;
    watcherWake_.wait_for(lock, kHeldThreadPatience, [this] { return stopping_; });
    const bool allHeld = allHeldBefore && inFileWork_ >= serving_ && ended_ == endedBefore;
    if (stopping_ || !allHeld) continue;
    // Started threads that still exist, serving or on their way out, count against the bound.
    if (started_ + 1 >= kMaxServingThreads) continue;
    ++serving_;
    ++started_;
    lock.unlock();
    const bool started = startExtraThread();
    lock.lock();
    if (!started) {
      --serving_;
      --started_;
    }
  }
}

void ServingThreads::run() {
  {
    const std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Without a watcher the server still serves everything, only a slow file holds up others.
  std::thread watcher;
  try {
    watcher = std::thread([this] { watch(); });
  } catch (...) {
  }
  while (serveOne()) {
  }
  std::unique_lock lock(mutex_);
  --serving_;
  stopping_ = true;
  watcherAsleep_ = false;
  watcherWake_.notify_all();
  lock.unlock();
  if (watcher.joinable()) watcher.join();
  lock.lock();
  // Every started thread not held inside file work finishes now that io_ has stopped; one on
  // its way out no longer counts as serving, and is waited for until it has finished.
  threadEnded_.wait(
      lock, [this] { return serving_ <= inFileWork_ && started_ - finishedCount_ == serving_; });
  joinFinished(lock);
}

int ServingThreads::leftBusy() {
  const std::lock_guard lock(mutex_);
  return serving_;
}

}  // namespace cfs::server
