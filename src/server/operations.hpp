#pragma once
// Socket and timer operations awaited by the serving coroutines.
//
// Each is started with a plain completion handler from inside `await_suspend`, which may
// throw: an operation that cannot be started (its state not allocated) throws into the
// coroutine that awaited it. Failures of the operation itself come back as an error code.
//
// The two rules of task.hpp hold here: one operation in flight per connection, and of the
// handler and `await_suspend`, the one that comes first touches the operation no more, since
// the second may resume the coroutine, whose frame holds it.
//
// Only single operations are awaited, never Asio's composed ones (a whole write, an accept
// that also makes the socket object). Those go on after they took the handler: an allocation
// that fails there destroys the handler unrun, and a next step is queued for the thread that
// ran the step before, which may be a serving thread on its way out, without waking another.
// Either way the coroutine would stay suspended for good.
//
// The state of an operation in flight is a connection block (connection_memory.hpp), named by
// its handler's allocator: an idle connection's wait lives beside its frames, not in the heap.

#include <asio/any_io_executor.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <coroutine>
#include <cstddef>
#include <optional>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include "server/connection_memory.hpp"

namespace cfs::server {

/// Awaits the operation that `start(handler)` starts; co_await gives the handler's arguments.
template <typename Start, typename... Results>
class Operation {
 public:
  explicit Operation(Start start) : start_(std::move(start)) {}

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> awaiting) {
    awaiting_ = awaiting;
    start_(Completion{this});
    // First to arrive: the handler has not run yet, and resumes this coroutine when it does.
    return !firstHasArrived_.exchange(true, std::memory_order_acq_rel);
  }
  std::tuple<Results...> await_resume() { return std::move(*results_); }

 private:
  struct Completion {
    using allocator_type = ConnectionAllocator<void>;
    allocator_type get_allocator() const noexcept { return {}; }

    Operation* operation;
    void operator()(Results... results) const {
      operation->results_.emplace(std::move(results)...);
      if (operation->firstHasArrived_.exchange(true, std::memory_order_acq_rel)) {
        operation->awaiting_.resume();
      }
    }
  };

  Start start_;
  std::coroutine_handle<> awaiting_;
  std::optional<std::tuple<Results...>> results_;
  /// Set by the first of: the handler running, the coroutine suspending.
  std::atomic<bool> firstHasArrived_{false};
};

template <typename... Results, typename Start>
Operation<Start, Results...> operation(Start start) {
  return Operation<Start, Results...>(std::move(start));
}

/// Goes on as a step of its own on a thread that serves `executor`: always suspends, and is
/// resumed from the shared queue. Throws when the step cannot be queued.
inline auto continueOn(asio::any_io_executor executor) {
  struct Step {
    asio::any_io_executor executor;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> awaiting) {
      asio::post(executor, [awaiting] { awaiting.resume(); });
    }
    void await_resume() const noexcept {}
  };
  return Step{std::move(executor)};
}

/// Reads what the peer sent next into `room`: the error and the count read.
inline auto readSome(asio::ip::tcp::socket& socket, asio::mutable_buffer room) {
  return operation<std::error_code, std::size_t>(
      [&socket, room](auto handler) { socket.async_read_some(room, std::move(handler)); });
}

/// Waits until the peer has sent bytes, or ended its stream or the connection, without taking
/// any: `peeked` receives a copy of the first byte. The error and the count peeked, 0 at the
/// end of the stream. A peek, unlike a wait for readability, also ends at once for bytes that
/// came before it started.
inline auto waitForBytes(asio::ip::tcp::socket& socket, std::byte& peeked) {
  return operation<std::error_code, std::size_t>([&socket, &peeked](auto handler) {
    socket.async_receive(asio::buffer(&peeked, 1), asio::ip::tcp::socket::message_peek,
                         std::move(handler));
  });
}

/// Writes what the socket takes of `pieces`, which must stay alive until it ends: the error and
/// the count written, at least one byte unless it failed.
inline auto writeSome(asio::ip::tcp::socket& socket, std::span<const asio::const_buffer> pieces) {
  return operation<std::error_code, std::size_t>(
      [&socket, pieces](auto handler) { socket.async_write_some(pieces, std::move(handler)); });
}

/// Waits until a connection is there to accept, or the acceptor failed: the error.
inline auto waitForConnection(asio::ip::tcp::acceptor& acceptor) {
  return operation<std::error_code>([&acceptor](auto handler) {
    acceptor.async_wait(asio::ip::tcp::acceptor::wait_read, std::move(handler));
  });
}

/// Waits until `timer` expires: the error.
inline auto waitUntilExpired(asio::steady_timer& timer) {
  return operation<std::error_code>(
      [&timer](auto handler) { timer.async_wait(std::move(handler)); });
}

}  // namespace cfs::server
