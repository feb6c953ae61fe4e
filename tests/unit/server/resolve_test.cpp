/*
 * Checks how the parts of a listen value become numbers and addresses: port text to a port, a
 * literal to an address, and a host name to an address. A failed port lookup gives an error text
 * and port 0. A text that is no literal address gives an empty optional instead, with no reason
 * attached.
 */
#include "server/resolve.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <optional>
#include <string>
#include <string_view>

namespace cfs::server {
namespace {

TEST(LookupPort, ReadsNumbersAndServiceNames) {
  struct Case {
    std::string_view text;
    std::uint16_t port;
  };
  // Empty text and a lone sign both mean port 0, and a sign before digits is accepted, so "-0" is
  // 0. Leading zeros do not change the base: "0080" is 80. Service names match in upper case too.
  constexpr Case kCases[] = {
      {"80", 80},
      {"0", 0},
      {"", 0},
      {"65535", 65535},
      {"0080", 80},
      {"+80", 80},
      {"-0", 0},
      {"+", 0},
      {"-", 0},
      {"http", 80},
      {"HTTPS", 443},
      {"ssh", 22},
      {"submissions", 465},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const PortLookup lookup = lookupPort(c.text);
    EXPECT_EQ(lookup.error, "");
    EXPECT_EQ(lookup.port, c.port);
  }
}

TEST(LookupPort, SaysWhyAPortCannotBeUsed) {
  struct Case {
    std::string_view text, error;
  };
  // A number out of range is an invalid port, even 99999999999999999999, which does not fit 64
  // bits. Other text is taken as a service name, with its sign or leading space kept in the
  // message.
  constexpr Case kCases[] = {
      {"65536", "listen tcp: address 65536: invalid port"},
      {"-1", "listen tcp: address -1: invalid port"},
      {"99999999999999999999", "listen tcp: address 99999999999999999999: invalid port"},
      {"no-such-service", "listen tcp: lookup tcp/no-such-service: unknown port"},
      {"8080x", "listen tcp: lookup tcp/8080x: unknown port"},
      {"+abc", "listen tcp: lookup tcp/+abc: unknown port"},
      {"--1", "listen tcp: lookup tcp/--1: unknown port"},
      {" 80", "listen tcp: lookup tcp/ 80: unknown port"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const PortLookup lookup = lookupPort(c.text);
    EXPECT_EQ(lookup.error, c.error);
    EXPECT_EQ(lookup.port, 0);
  }
}

// The address without its zone, as text.
std::string withoutZone(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_string();
  // Rebuilding the address from its bytes leaves the scope at 0. Without that, to_string would
  // append the zone and the comparison would depend on it.
  return asio::ip::address_v6(address.to_v6().to_bytes()).to_string();
}

TEST(LiteralAddress, ReadsIpv4AndIpv6WithAZone) {
  struct Case {
    std::string host, want;
    unsigned long zone;
  };
  // A zone that is empty, names no interface or is too large becomes 0, and the address is still
  // accepted: "fe80::1%7" keeps 7, "fe80::1%99999999999" gets 0. The mapped address comes back as
  // IPv4.
  const Case kCases[] = {
      {"127.0.0.1", "127.0.0.1", 0},
      {"0.0.0.0", "0.0.0.0", 0},
      {"::1", "::1", 0},
      {"::ffff:10.0.0.1", "10.0.0.1", 0},
      {"2001:DB8::1", "2001:db8::1", 0},
      {"fe80::1%7", "fe80::1", 7},
      {"fe80::1%", "fe80::1", 0},
      {"fe80::1%no-such-interface", "fe80::1", 0},
      {"fe80::1%99999999999", "fe80::1", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.host);
    const std::optional<asio::ip::address> address = literalAddress(c.host);
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(withoutZone(*address), c.want);
    // to_v6 throws for an IPv4 address, so the family is tested first and IPv4 counts as zone 0.
    EXPECT_EQ(address->is_v6() ? address->to_v6().scope_id() : 0, c.zone);
  }
}

TEST(LiteralAddress, TakesAnInterfaceNameAsTheZone) {
  const unsigned loopback = ::if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no interface named lo";
  const std::optional<asio::ip::address> address = literalAddress("fe80::1%lo");
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->to_v6().scope_id(), loopback);
}

TEST(LiteralAddress, RefusesWhatIsNoAddress) {
  for (const std::string host :
       {"", "localhost", "1.2.3", "256.0.0.1", "[::1]", "::1::2", " 127.0.0.1", "127.0.0.1%1"}) {
    SCOPED_TRACE(host);
    EXPECT_FALSE(literalAddress(host).has_value());
  }
}

TEST(ResolveName, FindsLocalhost) {
  const std::optional<asio::ip::address> address = resolveName("localhost");
  ASSERT_TRUE(address.has_value());
  EXPECT_TRUE(address->is_loopback()) << address->to_string();
}

}  // namespace
}  // namespace cfs::server
