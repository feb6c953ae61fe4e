#pragma once
// Opening the TCP listener: reading the "host:port" value, resolving it, setting up the socket,
// and the error texts of each step.

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace cfs::http {

struct HostPort {
  std::string host;  ///< without the brackets of an IPv6 literal
  std::string port;  ///< number or service name, unchecked
};

/// Splits `address` at its last colon; an IPv6 host stands in square brackets. Returns the
/// reason it cannot ("missing port in address", "too many colons in address", "missing ']' in
/// address", "unexpected '[' in address", "unexpected ']' in address"), empty on success.
std::string splitHostPort(std::string_view address, HostPort& out);

struct Listener {
  std::optional<asio::ip::tcp::acceptor> acceptor;  ///< listening, when opening succeeded
  std::string error;                                ///< "listen tcp ...", when it failed
  std::string shownAddress;  ///< the bound address as error texts show it (":80" for every address)
};

/// Opens a listening socket for the listen value `address` ("" means ":80"): host and port
/// resolved, SO_REUSEADDR on, bound, listening. An empty host takes every local address.
Listener openListener(asio::io_context& io, std::string_view address);

/// "ip:port" of `endpoint`: an IPv6 address in brackets with its zone, an IPv4-mapped IPv6
/// address written as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

}  // namespace cfs::http
