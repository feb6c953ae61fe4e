#pragma once
// A server with no descriptor to spare: every accept fails, and is logged, until a client
// leaves.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"

namespace e2e {

/// A head whose body never comes. Sent after a request, it leaves the connection with a
/// complete head, which the server never closes to make room for a fresh client, as it does an
/// idle one or one whose head has not ended. Sending one body byte ends it: a 404 follows.
inline constexpr std::string_view kHeldHead =
    "POST /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1\r\n\r\n";

/// Sends `bytes` on `client`, which end a request for /x, and expects the page route's 404;
/// kHeldHead follows, so that the connection stays busy and is never closed to make room.
void expectNotFoundThenHold(Connection& client, const std::string& bytes);
/// GET /x on `client`, then held.
void expectNotFoundThenHold(Connection& client);
/// The body byte of `client`'s held head: its 404 comes, and the connection is held again.
void expectHeldAnswered(Connection& client);

/// Connects clients to `server` until its descriptor table is full, each served by `serve`
/// (which asks on the connection and checks the answer) and kept in `clients`; lowers the
/// server's descriptor limit so that the table stays full. The table stays full only while
/// `serve` leaves each connection busy, by sending kHeldHead with its request. A fatal failure
/// stops it.
void exhaustDescriptors(const Server& server, const std::function<void(Connection&)>& serve,
                        std::vector<std::unique_ptr<Connection>>& clients);

}  // namespace e2e
