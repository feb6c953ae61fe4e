#include "server/serving_threads.hpp"

#include <pthread.h>

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace cfs::server {

namespace {

/// Starts `body` on a detached thread with a small stack; false when no thread can be had.
bool startThread(std::function<void()> body) noexcept {
  std::unique_ptr<std::function<void()>> start;
  try {
    start = std::make_unique<std::function<void()>>(std::move(body));
  } catch (...) {
    return false;
  }
  pthread_attr_t attributes;
  if (::pthread_attr_init(&attributes) != 0) return false;
  ::pthread_attr_setstacksize(&attributes, kThreadStackBytes);
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const auto main = [](void* argument) -> void* {
    const std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()>*>(argument));
    (*run)();
    return nullptr;
  };
  const bool started = ::pthread_create(&thread, &attributes, main, start.get()) == 0;
  ::pthread_attr_destroy(&attributes);
  if (started) start.release();
  return started;
}

}  // namespace

ServingThreads::FileWorkSlot::~FileWorkSlot() {
  if (owner_ != nullptr) owner_->leaveFileWork();
}

ServingThreads::FileWorkSlot ServingThreads::tryEnterFileWork() {
  bool wakeWatcher = false;
  {
    const std::lock_guard lock(mutex_);
    if (inFileWork_ >= kMaxFileWork) return FileWorkSlot();
    ++inFileWork_;
    wakeWatcher = watcherAsleep_;
    watcherAsleep_ = false;
  }
  if (wakeWatcher) watcherWake_.notify_one();
  return FileWorkSlot(this);
}

asio::awaitable<ServingThreads::FileWorkSlot> ServingThreads::enterFileWork() {
  if (FileWorkSlot slot = tryEnterFileWork()) co_return slot;
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        auto resume = [shared, executor = io_.get_executor()] {
          asio::post(executor, [shared] { (*shared)(); });
        };
        std::unique_lock lock(mutex_);
        if (inFileWork_ < kMaxFileWork) {
          ++inFileWork_;
          lock.unlock();
          resume();
          return;
        }
        // The slot is handed over by the request that leaves file work next.
        waiting_.push_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return FileWorkSlot(this);
}

void ServingThreads::leaveFileWork() {
  std::function<void()> resumeNext;
  bool surplus = false;
  {
    const std::lock_guard lock(mutex_);
    ++ended_;
    if (!waiting_.empty()) {
      resumeNext = std::move(waiting_.front());
      waiting_.pop_front();
    } else {
      --inFileWork_;
      surplus = serving_ - inFileWork_ > 1;
    }
  }
  try {
    if (resumeNext) resumeNext();
    // A thread that is no longer needed may be idle: a wake-up lets it see that and end.
    if (surplus) asio::post(io_, [] {});
  } catch (...) {
    // Out of memory: the waiting request stays where it is; the slot goes back.
    if (resumeNext) {
      const std::lock_guard lock(mutex_);
      --inFileWork_;
    }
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

void ServingThreads::serveExtra() {
  while (serveOne()) {
    std::unique_lock lock(mutex_);
    if (stopping_ || serving_ - inFileWork_ > 1) {
      --serving_;
      ++ending_;
      lock.unlock();
      // What the last handler queued for this thread went to the shared queue without waking
      // anyone; a thread waiting on the network would not see it until some other event came.
      try {
        asio::post(io_, [] {});
      } catch (...) {
      }
      lock.lock();
      --ending_;
      threadEnded_.notify_all();
      return;
    }
  }
  const std::lock_guard lock(mutex_);
  --serving_;
  threadEnded_.notify_all();
}

// Starts a serving thread when every serving thread has been inside file work for a whole
// period in which no file work ended. Sleeps while no file work is in progress.
void ServingThreads::watch() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (inFileWork_ == 0) {
      watcherAsleep_ = true;
      watcherWake_.wait(lock, [this] { return stopping_ || !watcherAsleep_; });
      continue;
    }
    const std::uint64_t endedBefore = ended_;
    const bool allHeldBefore = inFileWork_ >= serving_;
    watcherWake_.wait_for(lock, kHeldThreadPatience, [this] { return stopping_; });
    const bool allHeld = allHeldBefore && inFileWork_ >= serving_ && ended_ == endedBefore;
    if (stopping_ || !allHeld || serving_ + ending_ >= kMaxServingThreads) continue;
    ++serving_;
    lock.unlock();
    const bool started = startThread([this] { serveExtra(); });
    lock.lock();
    if (!started) --serving_;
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
  threadEnded_.wait(lock, [this] { return serving_ <= inFileWork_ && ending_ == 0; });
}

int ServingThreads::leftBusy() {
  const std::lock_guard lock(mutex_);
  return serving_;
}

}  // namespace cfs::server
