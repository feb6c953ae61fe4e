/*
 * Takes a listen value through splitting, port lookup, host resolution and the socket calls to a
 * listening acceptor. The first step that fails ends the sequence with an error text and no
 * acceptor; a socket opened by then is closed as the local acceptor goes out of scope. An empty
 * host prefers one IPv6 socket for both families and falls back to IPv4.
 */
#include "server/listener.hpp"

#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "server/errors.hpp"
#include "server/listen_address.hpp"
#include "server/resolve.hpp"

namespace cfs::server {

namespace {

using asio::ip::tcp;

constexpr std::string_view kDefaultPort = "80";

Listener failed(std::string error) {
  return Listener{std::nullopt, std::move(error), ""};
}

std::string socketError(const std::string& shown, std::string_view call,
                        const std::error_code& error) {
  return "listen tcp " + shown + ": " + std::string(call) + ": " + errorText(error);
}

}  // namespace

Listener openListener(asio::io_context& io, std::string_view address) {
  HostPort hostPort{"", std::string(kDefaultPort), ""};
  if (!address.empty()) {
    // A non-empty value replaces the default port as well, so "localhost:" passes an empty port to
    // the lookup.
    hostPort = splitHostPort(address);
    if (!hostPort.error.empty()) {
      return failed("listen tcp: address " + std::string(address) + ": " + hostPort.error);
    }
  }
  const PortLookup port = lookupPort(hostPort.port);
  if (!port.error.empty()) return failed(port.error);

  // Every local address: one IPv6 socket that takes IPv4 too, where IPv6 exists.
  const bool everyAddress = hostPort.host.empty();
  tcp::endpoint endpoint(asio::ip::address_v6::any(), port.port);
  if (!everyAddress) {
    std::optional<asio::ip::address> host = literalAddress(hostPort.host);
    if (!host) host = resolveName(hostPort.host);
    if (!host) return failed("listen tcp: lookup " + hostPort.host + ": no such host");
    endpoint.address(*host);
  }
  // Fixed before the socket is opened, so error texts read the same after the fallback to IPv4.
  const std::string shown = everyAddress ? portOnlyText(port.port) : endpointText(endpoint);

  tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error == asio::error::address_family_not_supported && everyAddress) {
    // Replacing the endpoint also changes its protocol, which makes the IPv6-only step below pass
    // over this socket.
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port.port);
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return failed(socketError(shown, "socket", error));
  // Tests the address and not everyAddress, so a host that resolves to "::" takes IPv4 clients
  // too. The option has to be set before bind.
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) return failed(socketError(shown, "setsockopt", error));
  }
  // Also has to precede bind, which is where address reuse is decided.
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return failed(socketError(shown, "setsockopt", error));
  acceptor.bind(endpoint, error);
  if (error) return failed(socketError(shown, "bind", error));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed(socketError(shown, "listen", error));
  // Port 0 leaves the choice to the system: later texts name the port it chose.
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  // If the bound endpoint cannot be read, the listener still succeeds and keeps the requested
  // address as its text.
  std::string boundText = shown;
  if (!error) boundText = everyAddress ? portOnlyText(bound.port()) : endpointText(bound);
  return Listener{std::move(acceptor), "", std::move(boundText)};
}

}  // namespace cfs::server
