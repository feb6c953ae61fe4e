#pragma once
// The coroutines of the serving side.
//
// A `Task<T>` starts when it is awaited and gives the awaiting coroutine its result, or what
// it threw. A `Detached` coroutine starts at once and ends on its own. Where a coroutine
// suspends and resumes is wholly ours: whatever fails while an operation is started, an
// allocation included, comes back as an exception inside the coroutine that started it, where
// the connection's own `catch` ends that connection and nothing else.
//
// Any serving thread may resume a coroutine, and an operation may complete on one thread while
// the thread that started it is still on its way to suspending: whichever of the two comes
// second goes on, so that no step runs twice or never.
//
// Two rules make this safe on an event loop that several threads run:
// - One operation in flight per connection. A connection's coroutine starts one socket
//   operation, or waits in one queue, and does nothing else until that ends; so its socket,
//   its read buffer and its reply are touched by one thread at a time, whichever thread that
//   is, and need no lock.
// - The side that loses the race does not touch the promise again. The first of the two to
//   arrive only marks that it has passed; the second resumes. Once the mark is set, the first
//   may find the frame already running on, or destroyed, on another thread.

#include <atomic>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <utility>

#include "server/connection_memory.hpp"

namespace cfs::server {

template <typename T>
class Task;

namespace detail {

/// Coroutine frames from the connection blocks.
struct FrameMemory {
  static void* operator new(std::size_t bytes) { return allocateConnectionBlock(bytes); }
  static void operator delete(void* frame, std::size_t bytes) noexcept {
    freeConnectionBlock(frame, bytes);
  }
};

struct TaskPromiseBase : FrameMemory {
  std::coroutine_handle<> awaiting;
  std::exception_ptr thrown;
  /// Set by the first of: the task reaching its end, the awaiting coroutine suspending.
  std::atomic<bool> firstHasArrived{false};

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> done) const noexcept {
      TaskPromiseBase& promise = done.promise();
      // Second to arrive: the awaiting coroutine has suspended and waits for this.
      if (promise.firstHasArrived.exchange(true, std::memory_order_acq_rel))
        return promise.awaiting;
      return std::noop_coroutine();
    }
    void await_resume() const noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }

  void unhandled_exception() noexcept { thrown = std::current_exception(); }
  void rethrowIfThrown() const {
    if (thrown) std::rethrow_exception(thrown);
  }
};

template <typename T>
struct TaskPromise : TaskPromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename From>
  void return_value(From&& from) {
    value.emplace(std::forward<From>(from));
  }
  T result() {
    rethrowIfThrown();
    return std::move(*value);
  }
};

template <>
struct TaskPromise<void> : TaskPromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void result() { rethrowIfThrown(); }
};

}  // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  explicit Task(Handle handle) noexcept : handle_(handle) {}
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&&) = delete;
  ~Task() {
    if (handle_) handle_.destroy();
  }

  /// Runs the task on the awaiting thread until it ends or waits for an operation; a task that
  /// ends without waiting lets the awaiting coroutine go on without suspending at all.
  auto operator co_await() && noexcept {
    struct Awaiter {
      Handle task;
      bool await_ready() const noexcept { return false; }
      bool await_suspend(std::coroutine_handle<> awaiting) const noexcept {
        task.promise().awaiting = awaiting;
        task.resume();
        // First to arrive: the task has not ended yet, and resumes this coroutine when it does.
        return !task.promise().firstHasArrived.exchange(true, std::memory_order_acq_rel);
      }
      T await_resume() const { return task.promise().result(); }
    };
    return Awaiter{handle_};
  }

 private:
  Handle handle_;
};

template <typename T>
Task<T> detail::TaskPromise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> detail::TaskPromise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

/// A coroutine that runs from its call until its first wait, then on its own, and frees itself
/// at its end. Its body must catch everything; a frame that cannot be allocated throws from
/// the call.
struct Detached {
  struct promise_type : detail::FrameMemory {
    Detached get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

}  // namespace cfs::server
