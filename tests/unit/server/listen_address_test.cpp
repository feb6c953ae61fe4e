/*
 * Checks two text conversions on tables of cases: cutting a listen value into host and port, and
 * writing an endpoint back as text. A split that succeeds gives an empty error, and one that fails
 * gives an error with both parts empty. The endpoint cases go through one helper that adds port
 * 8080, so they name only the address and, where it matters, the zone.
 */
#include "server/listen_address.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>
#include <string_view>

namespace cfs::server {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColon) {
  struct Case {
    std::string_view address, host, port;
  };
  // An empty host or port is no error at this stage, and the port text is not checked:
  // "localhost:http" gives the port "http". Brackets come off whatever they hold, so "[host]:80"
  // gives "host".
  constexpr Case kCases[] = {
      {"127.0.0.1:20000", "127.0.0.1", "20000"},
      {":80", "", "80"},
      {":", "", ""},
      {"host:", "host", ""},
      {"localhost:http", "localhost", "http"},
      {"[::1]:8080", "::1", "8080"},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80"},
      {"[]:80", "", "80"},
      {"[host]:80", "host", "80"},
      {"-pkg:1", "-pkg", "1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const HostPort split = splitHostPort(c.address);
    EXPECT_EQ(split.error, "");
    EXPECT_EQ(split.host, c.host);
    EXPECT_EQ(split.port, c.port);
  }
}

TEST(SplitHostPort, SaysWhyAValueHasNoHostAndPort) {
  struct Case {
    std::string_view address, error;
  };
  // After a closing bracket the colon has to follow at once: "[::1]x:80" counts as having no port
  // although a colon comes later. Without brackets a second colon is too many, as in "::1:80".
  constexpr Case kCases[] = {
      {"localhost", "missing port in address"},    {"", "missing port in address"},
      {"-pkg", "missing port in address"},         {"[::1]", "missing port in address"},
      {"[::1]80", "missing port in address"},      {"[::1]x:80", "missing port in address"},
      {"[::1:80", "missing ']' in address"},       {"1::2::3", "too many colons in address"},
      {"::1:80", "too many colons in address"},    {"[::1]:80:1", "too many colons in address"},
      {"[::1]::80", "too many colons in address"}, {"a[b:80", "unexpected '[' in address"},
      {"[a[b]:80", "unexpected '[' in address"},   {"a]b:80", "unexpected ']' in address"},
      {"[a]:]80", "unexpected ']' in address"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    const HostPort split = splitHostPort(c.address);
    EXPECT_EQ(split.error, c.error);
    EXPECT_EQ(split.host, "");
    EXPECT_EQ(split.port, "");
  }
}

asio::ip::tcp::endpoint endpointOf(std::string_view address, unsigned long scope = 0) {
  asio::ip::address ip = asio::ip::make_address(std::string(address));
  if (scope != 0) {
    // to_v6 throws for an IPv4 address, so a nonzero scope may only be passed with an IPv6 one.
    asio::ip::address_v6 v6 = ip.to_v6();
    v6.scope_id(scope);
    ip = v6;
  }
  return {ip, 8080};
}

TEST(EndpointText, WritesAddressesAsRfc5952DoesWithThePort) {
  struct Case {
    std::string_view address, want;
  };
  // An IPv4-mapped address is written as plain IPv4, without brackets. The longest run of zero
  // groups is shortened, and the first one on a tie: 1:0:0:2:0:0:0:3 shortens its run of three,
  // 2001:db8:0:0:1:0:0:1 the first of its two pairs. A single zero group is written out.
  constexpr Case kCases[] = {
      {"127.0.0.1", "127.0.0.1:8080"},
      {"0.0.0.0", "0.0.0.0:8080"},
      {"::ffff:10.0.0.1", "10.0.0.1:8080"},
      {"::1", "[::1]:8080"},
      {"::", "[::]:8080"},
      {"2001:DB8::ABCD", "[2001:db8::abcd]:8080"},
      {"2001:db8:0:0:1:0:0:1", "[2001:db8::1:0:0:1]:8080"},
      {"1:0:0:2:0:0:0:3", "[1:0:0:2::3]:8080"},
      {"1:0:2:3:4:5:6:7", "[1:0:2:3:4:5:6:7]:8080"},
      {"1:2:3:4:5:6:7:0", "[1:2:3:4:5:6:7:0]:8080"},
      {"1:2:3:4:5:6:0:0", "[1:2:3:4:5:6::]:8080"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(endpointText(endpointOf(c.address)), c.want);
  }
}

TEST(EndpointText, NamesTheZoneByItsInterfaceOrItsNumber) {
  const unsigned loopback = ::if_nametoindex("lo");
  if (loopback == 0) GTEST_SKIP() << "no interface named lo";
  EXPECT_EQ(endpointText(endpointOf("fe80::1", loopback)), "[fe80::1%lo]:8080");
  // This expects that no interface has the index 999999, so the number itself stands as the zone.
  EXPECT_EQ(endpointText(endpointOf("fe80::1", 999999)), "[fe80::1%999999]:8080");
}

}  // namespace
}  // namespace cfs::server
