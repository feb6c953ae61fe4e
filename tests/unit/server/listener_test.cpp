/*
 * Opens real TCP listeners and checks the two outcomes of openListener: an acceptor with the
 * address to show, or no acceptor and an exact error text. The failure test first binds a listener
 * of its own, whose address then serves as the one already in use. The success test compares the
 * shown address with the port the socket really got.
 */
#include "server/listener.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cfs::server {
namespace {

TEST(OpenListener, SaysWhyAListenValueCannotBeServed) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listener must live until the loop ends, or the
  // address in `taken` would be free again.
  const Listener first = openListener(io, "127.0.0.1:0");
  ASSERT_TRUE(first.acceptor) << first.error;
  const std::string taken = first.shownAddress;

  struct Case {
    std::string listen, error;
  };
  // The last case takes its host from a range reserved for documentation, which no local interface
  // is expected to have, so the bind fails.
  const Case kCases[] = {
      // The value cannot be split into a host and a port.
      {"localhost", "listen tcp: address localhost: missing port in address"},
      {"-pkg", "listen tcp: address -pkg: missing port in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"[::1]80", "listen tcp: address [::1]80: missing port in address"},
      {"[::1]:80:1", "listen tcp: address [::1]:80:1: too many colons in address"},
      {"1::2::3", "listen tcp: address 1::2::3: too many colons in address"},
      {"a[b:80", "listen tcp: address a[b:80: unexpected '[' in address"},
      {"a]b:80", "listen tcp: address a]b:80: unexpected ']' in address"},
      // The port is no port.
      {"127.0.0.1:65536", "listen tcp: address 65536: invalid port"},
      {"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
      {"127.0.0.1:no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"[::1]:8080x", "listen tcp: lookup tcp/8080x: unknown port"},
      // The socket cannot be bound.
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"192.0.2.1:20000", "listen tcp 192.0.2.1:20000: bind: cannot assign requested address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.listen);
    const Listener listener = openListener(io, c.listen);
    EXPECT_FALSE(listener.acceptor);
    EXPECT_EQ(listener.error, c.error);
  }
}

TEST(OpenListener, ShowsTheAddressItListensOn) {
  asio::io_context io;
  const Listener loopback = openListener(io, "127.0.0.1:0");
  ASSERT_TRUE(loopback.acceptor) << loopback.error;
  EXPECT_EQ(loopback.error, "");
  // Read from the socket, since the port asked for was 0.
  const unsigned short port = loopback.acceptor->local_endpoint().port();
  EXPECT_NE(port, 0);
  EXPECT_EQ(loopback.shownAddress, "127.0.0.1:" + std::to_string(port));

  // An empty host stays empty in the shown address, as in ":40001".
  const Listener everyAddress = openListener(io, ":0");
  ASSERT_TRUE(everyAddress.acceptor) << everyAddress.error;
  const std::string everyPort = std::to_string(everyAddress.acceptor->local_endpoint().port());
  EXPECT_EQ(everyAddress.shownAddress, ":" + everyPort);

  // The name may resolve to IPv4 or IPv6, so only loopback is required.
  const Listener named = openListener(io, "localhost:0");
  ASSERT_TRUE(named.acceptor) << named.error;
  EXPECT_TRUE(named.acceptor->local_endpoint().address().is_loopback());
}

}  // namespace
}  // namespace cfs::server
