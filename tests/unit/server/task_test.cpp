#include "server/task.hpp"

#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/operations.hpp"

namespace cfs::server {
namespace {

using namespace std::chrono_literals;

/// An event loop that two threads serve at once, as the main thread and a stand-in or a file
/// thread do: a coroutine may suspend on one and be resumed on the other.
class TwoThreadLoop {
 public:
  TwoThreadLoop() {
    for (std::thread& thread : threads_) thread = std::thread([this] { io_.run(); });
  }
  TwoThreadLoop(const TwoThreadLoop&) = delete;
  TwoThreadLoop& operator=(const TwoThreadLoop&) = delete;
  ~TwoThreadLoop() {
    // Whatever is still queued runs before the threads end.
    guard_.reset();
    for (std::thread& thread : threads_) thread.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread threads_[2];
};

/// Calls what it is handed on a thread of its own the moment it sees it, spinning rather than
/// sleeping, so that a completion races with the suspension of the coroutine that started it.
class OtherThread {
 public:
  OtherThread() : thread_([this] { serve(); }) {}
  OtherThread(const OtherThread&) = delete;
  OtherThread& operator=(const OtherThread&) = delete;
  ~OtherThread() {
    stopping_.store(true, std::memory_order_release);
    thread_.join();
  }
  void hand(std::function<void()> call) {
    const std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> call;
      {
        const std::lock_guard lock(mutex_);
        if (!calls_.empty()) {
          call = std::move(calls_.front());
          calls_.pop_front();
        } else if (stopping_.load(std::memory_order_acquire)) {
          return;
        }
      }
      if (call) {
        call();
      } else {
        std::this_thread::yield();
      }
    }
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> calls_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

/// Counts coroutines that reached their end; the test waits for all of them.
class Finished {
 public:
  void add() {
    {
      const std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  /// True once `count` have finished, within a generous bound.
  bool waitFor(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

/// When the handler of an operation runs, measured from the coroutine that awaits it.
enum class Completion {
  BeforeSuspending,   ///< inside the start function, before the coroutine could suspend
  AfterSuspending,    ///< queued on the loop, so after the coroutine suspended
  FromAnotherThread,  ///< on another thread, racing with the suspension
};

/// Starts an operation that gives `value`, completing it as `completion` says.
struct GiveValue {
  Completion completion;
  int value;
  asio::io_context& io;
  OtherThread& other;

  template <typename Handler>
  void operator()(Handler handler) const {
    const int given = value;
    switch (completion) {
      case Completion::BeforeSuspending:
        handler(given);
        break;
      case Completion::AfterSuspending:
        asio::post(io, [handler, given] { handler(given); });
        break;
      case Completion::FromAnotherThread:
        other.hand([handler, given] { handler(given); });
        break;
    }
  }
};

/// What one request did, each step counted. Plain fields written on whichever thread ran the
/// step: only the rendezvous orders them before the test reads them.
struct Steps {
  int started = 0;
  int operationDone = 0;
  int resumed = 0;
  int result = 0;
  bool failed = false;
};

Task<int> addOne(GiveValue start, Steps& steps) {
  const auto [value] = co_await operation<int>(start);
  ++steps.operationDone;
  co_return value + 1;
}

Detached request(GiveValue start, Steps& steps, Finished& finished) {
  ++steps.started;
  try {
    steps.result = co_await addOne(start, steps);
    ++steps.resumed;
  } catch (...) {
    steps.failed = true;
  }
  finished.add();
}

TEST(TaskAndOperation, RunEachStepOnceWhenTheHandlerComesBeforeAfterOrDuringTheSuspension) {
  struct Case {
    const char* name;
    Completion completion;
  };
  const Case kCases[] = {
      {"handler before the suspension", Completion::BeforeSuspending},
      {"handler after the suspension", Completion::AfterSuspending},
      {"handler on another thread", Completion::FromAnotherThread},
  };
  constexpr int kRequests = 2000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Steps> steps(kRequests);
    Finished finished;
    {
      OtherThread other;
      TwoThreadLoop loop;
      for (int i = 0; i < kRequests; ++i) {
        const GiveValue start{c.completion, i, loop.io(), other};
        asio::post(loop.io(),
                   [start, &steps, &finished, i] { request(start, steps[i], finished); });
      }
      ASSERT_TRUE(finished.waitFor(kRequests));
    }
    for (int i = 0; i < kRequests; ++i) {
      SCOPED_TRACE(i);
      const Steps& s = steps[i];
      EXPECT_EQ(s.started, 1);
      EXPECT_EQ(s.operationDone, 1);
      EXPECT_EQ(s.resumed, 1);
      EXPECT_EQ(s.result, i + 1);
      EXPECT_FALSE(s.failed);
      if (HasFailure()) break;
    }
  }
}

Task<int> failAfter(bool waitFirst, asio::io_context& io) {
  if (waitFirst) {
    co_await operation<>([&io](auto handler) { asio::post(io, std::move(handler)); });
  }
  throw std::runtime_error("file gone");
}

Detached awaitFailure(bool waitFirst, asio::io_context& io, std::string& caught, bool& wentOn,
                      Finished& finished) {
  try {
    static_cast<void>(co_await failAfter(waitFirst, io));
    wentOn = true;
  } catch (const std::runtime_error& error) {
    caught = error.what();
  } catch (...) {
    caught = "another exception";
  }
  finished.add();
}

TEST(TaskAndOperation, GiveWhatATaskThrewToTheCoroutineThatAwaitsIt) {
  struct Case {
    const char* name;
    bool waitFirst;
  };
  const Case kCases[] = {
      {"thrown before the task waited", false},
      {"thrown after the task waited", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string caught;
    bool wentOn = false;
    Finished finished;
    {
      TwoThreadLoop loop;
      asio::post(loop.io(), [&, waitFirst = c.waitFirst] {
        awaitFailure(waitFirst, loop.io(), caught, wentOn, finished);
      });
      ASSERT_TRUE(finished.waitFor(1));
    }
    EXPECT_EQ(caught, "file gone");
    EXPECT_FALSE(wentOn);
  }
}

/// Awaits an operation whose state cannot be had, as when its allocation fails, then one that
/// starts; `waitFirst` waits for another operation before.
Detached awaitUnstartable(bool waitFirst, asio::io_context& io, bool& caught, bool& wentOn,
                          Finished& finished) {
  const auto post = [&io](auto handler) { asio::post(io, std::move(handler)); };
  try {
    if (waitFirst) co_await operation<>(post);
    co_await operation<>([](auto) { throw std::bad_alloc(); });
    wentOn = true;
  } catch (const std::bad_alloc&) {
    caught = true;
  }
  // The coroutine goes on as before: its next operation starts and ends.
  co_await operation<>(post);
  finished.add();
}

TEST(TaskAndOperation, GiveAnOperationThatCannotStartToTheCoroutineAsWhatItThrew) {
  for (const bool waitFirst : {false, true}) {
    SCOPED_TRACE(waitFirst ? "after a wait" : "before any wait");
    bool caught = false;
    bool wentOn = false;
    Finished finished;
    {
      TwoThreadLoop loop;
      asio::post(loop.io(),
                 [&] { awaitUnstartable(waitFirst, loop.io(), caught, wentOn, finished); });
      ASSERT_TRUE(finished.waitFor(1));
    }
    EXPECT_TRUE(caught);
    EXPECT_FALSE(wentOn);
  }
}

}  // namespace
}  // namespace cfs::server
