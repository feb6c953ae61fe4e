#include "server/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "server/connection.hpp"
#include "server/errors.hpp"
#include "server/listen_address.hpp"
#include "server/listener.hpp"
#include "server/log.hpp"
#include "server/serving_threads.hpp"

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
    case ECONNABORTED:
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
asio::awaitable<std::string> acceptLoop(tcp::acceptor& acceptor, std::string shownAddress,
                                        const http::Router& router, ServingThreads& threads) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  milliseconds pause{0};
  for (;;) {
    tcp::endpoint peer;
    auto [error, socket] =
        co_await acceptor.async_accept(peer, asio::experimental::as_tuple(asio::use_awaitable));
    if (!error) {
      pause = milliseconds{0};
      configure(socket);
      try {
        asio::co_spawn(executor,
                       serveConnection(std::move(socket), endpointText(peer), router, threads),
                       asio::detached);
      } catch (...) {
        // Out of memory for the connection: it is closed unserved, and accepting goes on.
        std::error_code ignored;
        socket.close(ignored);
      }
      continue;
    }
    // Asio accepts with accept(2), then makes the socket non-blocking and close-on-exec.
    const std::string text = "accept tcp " + shownAddress + ": accept: " + errorText(error);
    switch (classify(error)) {
      case AcceptOutcome::Retry:
        continue;
      case AcceptOutcome::RetryAfterPause:
        pause = pause.count() == 0 ? kFirstAcceptPause : std::min(pause * 2, kLongestAcceptPause);
        logLine("http: Accept error: " + text + "; retrying in " + pauseText(pause));
        timer.expires_after(pause);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      case AcceptOutcome::Stop:
        co_return text;
    }
  }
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
  asio::co_spawn(*io, acceptLoop(*listener.acceptor, listener.shownAddress, router, *threads),
                 [&](std::exception_ptr thrown, std::string text) {
                   failure = std::move(text);
                   if (thrown) {
                     try {
                       std::rethrow_exception(thrown);
                     } catch (const std::exception& error) {
                       failure = std::string("serve: ") + error.what();
                     } catch (...) {
                       failure = "serve: unknown failure";
                     }
                   }
                   io->stop();
                 });
  threads->run();
  if (threads->leftBusy() > 0) {
    // The process ends right after this; until then the held threads find everything alive.
    static_cast<void>(threads.release());
    static_cast<void>(io.release());
  }
  return failure;
}

}  // namespace cfs::server
