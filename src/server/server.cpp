#include "server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "server/connection.hpp"
#include "server/errors.hpp"
#include "server/listen_address.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"
#include "server/operations.hpp"
#include "server/serving_threads.hpp"
#include "server/task.hpp"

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

enum class AcceptOutcome { Retry, RetryAfterPause, Stop };

AcceptOutcome classify(const std::error_code& error) {
  if (!isErrno(error)) return AcceptOutcome::Stop;
  switch (error.value()) {
    // A connection that failed while it waited in the queue; the next one may be fine.
    case ECONNABORTED:
    case EPROTO:
    case EINTR:
      return AcceptOutcome::Retry;
    case EMFILE:
    case ENFILE:
    case ETIMEDOUT:
      return AcceptOutcome::RetryAfterPause;
    default:
      return AcceptOutcome::Stop;
  }
}

/// "5ms" ... "640ms", "1s".
std::string pauseText(milliseconds pause) {
  if (pause.count() % 1000 == 0) return std::to_string(pause.count() / 1000) + "s";
  return std::to_string(pause.count()) + "ms";
}

/// Settings of an accepted socket; a failure to set one is no reason to refuse the client.
void configure(tcp::socket& socket) {
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepAliveIdleSeconds, sizeof kKeepAliveIdleSeconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepAliveIntervalSeconds,
               sizeof kKeepAliveIntervalSeconds);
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
/// cannot pass; returns its text.
Task<std::string> acceptLoop(tcp::acceptor& acceptor, const std::string& shownAddress,
                             const http::Router& router, ServingThreads& threads) {
  asio::steady_timer timer(acceptor.get_executor());
  // Accepting never waits on this thread: with no connection there, it waits as an operation.
  // A connection that failed in the queue comes back as an error instead of a blocking retry.
  std::error_code modeError;
  acceptor.non_blocking(true, modeError);
  if (!modeError) acceptor.set_option(tcp::acceptor::enable_connection_aborted(true), modeError);
  if (modeError) co_return "accept tcp " + shownAddress + ": " + errorText(modeError);
  milliseconds pause{0};
  for (;;) {
    milliseconds pauseNow{0};
    try {
      tcp::endpoint peer;
      tcp::socket socket(acceptor.get_executor());
      std::error_code error;
      // Accepted here rather than by an Asio accept operation, which makes the socket object
      // after it took the handler: failing there, it would end accepting for good.
      acceptor.accept(socket, peer, error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        const auto [waitError] = co_await waitForConnection(acceptor);
        error = waitError;
        if (!error) continue;
      }
      if (!error) {
        pause = milliseconds{0};
        configure(socket);
        try {
          // The connection runs here until it first waits for its client, then on its own.
          serveConnection(std::move(socket), endpointText(peer), router, threads);
        } catch (...) {
          // Out of memory for the connection: it is closed unserved, and accepting goes on.
          std::error_code ignored;
          socket.close(ignored);
        }
        continue;
      }
      // Asio accepts with accept(2), then makes the socket non-blocking and close-on-exec.
      std::string text = "accept tcp " + shownAddress + ": accept: " + errorText(error);
      switch (classify(error)) {
        case AcceptOutcome::Retry:
          continue;
        case AcceptOutcome::RetryAfterPause:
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

/// Runs the accept loop, then sets `failure` to the text it stopped with and stops `io`.
Detached acceptUntilFailure(Listener& listener, const http::Router& router, ServingThreads& threads,
                            asio::io_context& io, std::string& failure) {
  try {
    failure = co_await acceptLoop(*listener.acceptor, listener.shownAddress, router, threads);
  } catch (const std::exception& error) {
    failure = std::string("serve: ") + error.what();
  } catch (...) {
    failure = "serve: unknown failure";
  }
  io.stop();
}

}  // namespace

std::string listenAndServe(std::string_view address, const http::Router& router) {
  raiseDescriptorLimit();
  // Threads that find file work of their own still held when serving stops keep using these,
  // so they live on the heap and are given up only when no such thread is left.
  auto io = std::make_unique<asio::io_context>();
  Listener listener = openListener(*io, address);
  if (!listener.acceptor) return listener.error;
  auto threads = std::make_unique<ServingThreads>(*io);

  std::string failure;
  acceptUntilFailure(listener, router, *threads, *io, failure);
  threads->run();
  if (threads->leftBusy() > 0) {
    // The process ends right after this; until then the held threads find everything alive.
    static_cast<void>(threads.release());
    static_cast<void>(io.release());
  }
  return failure;
}

}  // namespace cfs::server
