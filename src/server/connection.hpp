#pragma once
// One client connection: request heads in, router, request bodies skipped, responses out.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <string>

#include "http/router.hpp"
#include "server/worker_threads.hpp"

namespace cfs::http {

/// Serves the requests of one connection in order until the client ends it, a reply closes it,
/// or a handler fails; then closes the socket. Handlers run on `workers`. `remoteAddr` is the
/// client's "ip:port". Anything the client does ends here as an error code, never as an
/// exception.
asio::awaitable<void> serveConnection(asio::ip::tcp::socket socket, std::string remoteAddr,
                                      const Router& router, WorkerThreads& workers);

}  // namespace cfs::http
