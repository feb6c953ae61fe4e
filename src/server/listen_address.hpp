#pragma once
// The listen value's grammar ("host:port", an IPv6 host in brackets) and the text of an
// address as error texts and log lines show it.

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <string>
#include <string_view>

namespace cfs::server {

/// The host and the port of a listen value, or why it has none.
struct HostPort {
  std::string host;  ///< without the brackets of an IPv6 literal
  std::string port;  ///< number or service name, unchecked
  /// Why the value cannot be split ("missing port in address", "too many colons in address",
  /// "missing ']' in address", "unexpected '[' in address", "unexpected ']' in address");
  /// empty when it was.
  std::string error;
};

/// Splits `address` at its last colon; an IPv6 host stands in square brackets.
HostPort splitHostPort(std::string_view address);

/// `address` with an IPv4-mapped IPv6 address written as the IPv4 address it maps.
asio::ip::address unmapped(const asio::ip::address_v6& address);

/// "ip:port" of `endpoint`: an IPv6 address in brackets with its zone, an IPv4-mapped IPv6
/// address written as IPv4.
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);

/// ":port", as every local address on `port` is shown.
std::string portOnlyText(unsigned short port);

}  // namespace cfs::server
