#pragma once
// One client connection: request heads in, router, request bodies skipped, responses out.

#include <asio/ip/tcp.hpp>
#include <string>

#include "http/router.hpp"
#include "server/serving_threads.hpp"
#include "server/task.hpp"
#include "server/waiting_connections.hpp"

namespace cfs::server {

/// Serves the requests of one connection in order until the client ends it, a reply closes it,
/// a handler fails, or the client goes away while its request waits for a file-work slot;
/// then closes the socket. Handlers that read files run in a file-work slot of `threads`,
/// others at once. While the connection is idle or its head unfinished it counts among
/// `waiting`, which may close it or refuse its head (waiting_connections.hpp). `remoteAddr` is
/// the client's "ip:port". Whatever fails while the connection is served, an allocation
/// included, ends this connection and nothing else. The call only queues the connection's first
/// step, so that nothing of it runs on the calling thread; throws only when its frame cannot be
/// had.
Detached serveConnection(asio::ip::tcp::socket socket, std::string remoteAddr,
                         const http::Router& router, ServingThreads& threads,
                         WaitingConnections& waiting);

}  // namespace cfs::server
