#pragma once
// A server with no descriptor to spare: every accept fails, and is logged, until a client
// leaves.

#include <functional>
#include <memory>
#include <vector>

#include "harness.hpp"

namespace e2e {

/// Connects clients to `server` until its descriptor table is full, each served by `serve`
/// (which asks on the connection and checks the answer) and kept in `clients`; lowers the
/// server's descriptor limit so that the table stays full. A fatal failure stops it.
void exhaustDescriptors(const Server& server, const std::function<void(Connection&)>& serve,
                        std::vector<std::unique_ptr<Connection>>& clients);

}  // namespace e2e
