#pragma once
// Opening the TCP listener for the listen value, with the error text of each step that fails.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cfs::server {

/// A listening socket, or why there is none.
struct Listener {
  std::optional<asio::ip::tcp::acceptor> acceptor;  ///< listening, when opening succeeded
  std::string error;         ///< why opening failed ("listen tcp ..."); empty when it succeeded
  std::string shownAddress;  ///< the bound address as error texts show it (":80" for every address)
};

/// Opens a listening socket for the listen value `address` ("" means ":80"): host and port
/// resolved, SO_REUSEADDR on, bound, listening. An empty host takes every local address.
Listener openListener(asio::io_context& io, std::string_view address);

}  // namespace cfs::server
