#pragma once
// Turning the host and port of the listen value into an address and a port number: literals,
// service names and host names, through the C library's name service or, in self-contained
// builds, /etc/hosts and /etc/services read directly.

#include <asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cfs::server {

/// A port number, or why the port text gives none.
struct PortLookup {
  std::uint16_t port = 0;
  std::string error;  ///< why the port cannot be used ("listen tcp: ..."); empty when it can
};

/// The port of `text`: digits, or a TCP service name. An empty port means 0, so that the
/// system picks one.
PortLookup lookupPort(std::string_view text);

/// An IPv4 literal, or an IPv6 literal with an optional "%zone".
std::optional<asio::ip::address> literalAddress(const std::string& host);

/// The first IPv4 address of the host name `host`, else its first IPv6 address.
std::optional<asio::ip::address> resolveName(const std::string& host);

}  // namespace cfs::server
