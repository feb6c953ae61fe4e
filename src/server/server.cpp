#include "server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/accept_errors.hpp"
#include "server/connection.hpp"
#include "server/errors.hpp"
#include "server/listen_address.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"
#include "server/operations.hpp"
#include "server/serving_threads.hpp"
#include "server/task.hpp"
#include "server/waiting_connections.hpp"

namespace cfs::server {

namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

/// Pause after the first accept failure that may pass; doubled for each further one in a row.
constexpr milliseconds kFirstAcceptPause{5};
constexpr milliseconds kLongestAcceptPause{1000};
/// Keep-alive probes find clients that vanished without a word, since nothing else times out.
constexpr int kKeepAliveIdleSeconds = 15;
constexpr int kKeepAliveIntervalSeconds = 15;

/// "5ms" ... "640ms", "1s".
std::string pauseText(milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

/// An accepted descriptor, closed unless a socket object took it.
class AcceptedDescriptor {
 public:
  explicit AcceptedDescriptor(int fd) noexcept : fd_(fd) {}
  ~AcceptedDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  AcceptedDescriptor(const AcceptedDescriptor&) = delete;
  AcceptedDescriptor& operator=(const AcceptedDescriptor&) = delete;

  int get() const noexcept { return fd_; }
  void handedOn() noexcept { fd_ = -1; }

 private:
  int fd_;
};

/// Sets the options of an accepted socket; false when one cannot be set. Such a connection is
/// not served: without keep-alive nothing would ever end it if its client vanished.
bool configure(int fd) {
  const auto set = [fd](int level, int name, int value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
  };
  return set(IPPROTO_TCP, TCP_NODELAY, 1) && set(SOL_SOCKET, SO_KEEPALIVE, 1) &&
         set(IPPROTO_TCP, TCP_KEEPIDLE, kKeepAliveIdleSeconds) &&
         set(IPPROTO_TCP, TCP_KEEPINTVL, kKeepAliveIntervalSeconds);
}

/// The accepted descriptor configured and registered with the event loop as a socket of
/// `protocol`; nothing, the descriptor closed, when either step fails. Both failures belong to
/// this one connection (a full epoll watch limit gives ENOSPC, a kernel short of memory
/// ENOMEM) and say nothing about the listener.
std::optional<tcp::socket> adopt(AcceptedDescriptor& accepted, const tcp& protocol,
                                 const tcp::acceptor::executor_type& executor) {
  if (!configure(accepted.get())) return std::nullopt;
  tcp::socket socket(executor);
  std::error_code error;
  socket.assign(protocol, accepted.get(), error);
  if (error) return std::nullopt;
  accepted.handedOn();
  return socket;
}

/// Every connection and every file a request reads takes a descriptor; services start with a
/// soft limit (1024 under systemd) far below the hard one, and running out turns load into
/// refused clients and files that read as empty. The hard limit is the administrator's word.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

/// Accepts connections and starts one coroutine for each, until an accept failure that
/// cannot pass; returns its text. An accept that fails for want of descriptors closes waiting
/// connections of `waiting` to make room, so that a crowd holding every descriptor cannot keep
/// a fresh client out.
Task<std::string> acceptLoop(tcp::acceptor& acceptor, const std::string& shownAddress,
                             const http::Router& router, ServingThreads& threads,
                             WaitingConnections& waiting) {
  asio::steady_timer timer(acceptor.get_executor());
  // Accepting never waits on this thread: with no connection there, it waits as an operation.
  std::error_code modeError;
  acceptor.non_blocking(true, modeError);
  if (modeError) co_return "accept tcp " + shownAddress + ": " + errorText(modeError);
  milliseconds pause{0};
  for (;;) {
    milliseconds pauseNow{0};
    try {
      // Accepted here rather than by Asio. Its accept operation makes the socket object after
      // it took the handler: failing there, it would end accepting for good. Its plain accept
      // also registers the socket with the event loop and reports a failure there as one of
      // accept(2), which would stop serving for what concerns one connection.
      tcp::endpoint peer;
      socklen_t peerSize = static_cast<socklen_t>(peer.capacity());
      AcceptedDescriptor accepted(::accept4(acceptor.native_handle(), peer.data(), &peerSize,
                                            SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (accepted.get() >= 0) {
        pause = milliseconds{0};
        peer.resize(peerSize);
        std::optional<tcp::socket> socket =
            adopt(accepted, peer.protocol(), acceptor.get_executor());
        if (!socket) continue;
        try {
          // Only queues the connection's first step: it runs on its own, never inside this loop.
          serveConnection(std::move(*socket), endpointText(peer), router, threads, waiting);
        } catch (...) {
          // Out of memory for the connection: it is closed unserved, and accepting goes on.
          std::error_code ignored;
          socket->close(ignored);
        }
        continue;
      }
      std::error_code error(errno, std::system_category());
      AcceptOutcome outcome = classifyAcceptError(error.value());
      if (outcome == AcceptOutcome::WaitForConnection) {
        const auto [waitError] = co_await waitForConnection(acceptor);
        if (!waitError) continue;
        error = waitError;
        outcome = isErrno(error) ? classifyAcceptError(error.value()) : AcceptOutcome::Stop;
      }
      // Named after accept(2), of which accept4 is the variant that also sets the two flags.
      std::string text = "accept tcp " + shownAddress + ": accept: " + errorText(error);
      switch (outcome) {
        case AcceptOutcome::WaitForConnection:
        case AcceptOutcome::Retry:
          continue;
        case AcceptOutcome::RetryAfterPause:
          // Their descriptors come free while the pause runs, and the next accept gets one.
          if (isErrno(error) && outOfDescriptors(error.value())) {
            waiting.closeForRoom(kMostClosedForRoom);
          }
          pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
          logLine("http: Accept error: " + text + "; retrying in " + pauseText(pause));
          pauseNow = pause;
          break;
        case AcceptOutcome::Stop:
          co_return text;
      }
    } catch (const std::bad_alloc&) {
      // Out of memory while accepting: the next turn tries again, after the shortest pause so
      // that the connections being served can give memory back.
      pauseNow = kFirstAcceptPause;
    }
    try {
      timer.expires_after(pauseNow);
      co_await waitUntilExpired(timer);
    } catch (const std::bad_alloc&) {
    }
  }
}

/// Room for the text of a failure that ends serving, taken before serving starts, so that the
/// text can still be written once memory has run out.
constexpr std::size_t kFailureTextBytes = 256;

/// "serve: " and `what`, cut to the room reserved in `failure`: this allocates nothing, so no
/// failure escapes the coroutine that ends serving.
void setFailure(std::string& failure, std::string_view what) noexcept {
  failure.assign("serve: ");
  failure.append(what.substr(0, failure.capacity() - failure.size()));
}

/// Runs the accept loop, then sets `failure` to the text it stopped with and stops `io`.
Detached acceptUntilFailure(Listener& listener, const http::Router& router, ServingThreads& threads,
                            WaitingConnections& waiting, asio::io_context& io,
                            std::string& failure) {
  try {
    failure =
        co_await acceptLoop(*listener.acceptor, listener.shownAddress, router, threads, waiting);
  } catch (const std::exception& error) {
    setFailure(failure, error.what());
  } catch (...) {
    setFailure(failure, "unknown failure");
  }
  io.stop();
}

}  // namespace

std::string listenAndServe(std::string_view address, const http::Router& router) {
  raiseDescriptorLimit();
  // Threads that find file work of their own still held when serving stops keep using these,
  // so they live on the heap and are given up only when no such thread is left.
  auto waiting = std::make_unique<WaitingConnections>();
  auto io = std::make_unique<asio::io_context>();
  Listener listener = openListener(*io, address);
  if (!listener.acceptor) return listener.error;
  auto threads = std::make_unique<ServingThreads>(*io);

  std::string failure;
  failure.reserve(kFailureTextBytes);
  acceptUntilFailure(listener, router, *threads, *waiting, *io, failure);
  if (threads->run() > 0) {
    // The process ends right after this; until then the held threads find everything alive.
    static_cast<void>(threads.release());
    static_cast<void>(io.release());
    static_cast<void>(waiting.release());
  }
  return failure;
}

}  // namespace cfs::server
