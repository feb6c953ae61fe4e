/*
 * Runs the service and host lookups on file text held in the test, so the results do not depend on
 * the machine's own files.
 */
#include "server/names_files.hpp"

#include <gtest/gtest.h>

namespace cfs::server {
namespace {

TEST(NamesFiles, FindsTcpServicesByNameOrAlias) {
  // The port 99999 is above 65535 and "x" is no number, so neither line yields a port. Words after
  // "#" are not aliases, and the carriage return is not part of "http-alt".
  constexpr std::string_view kServices =
      "# Network services\n"
      "http\t\t80/tcp\t\twww\t# WorldWideWeb HTTP\n"
      "domain\t\t53/udp\n"
      "domain\t\t53/tcp\n"
      "webcache\t8080/tcp\thttp-alt\r\n"
      "broken\t\t99999/tcp\n"
      "nonum\t\tx/tcp\n";
  struct Case {
    std::string_view name;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"http", 80},
      {"www", 80},
      {"domain", 53},
      {"http-alt", 8080},
      {"webcache", 8080},
      {"broken", std::nullopt},
      {"nonum", std::nullopt},
      {"WorldWideWeb", std::nullopt},
      {"ssh", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(servicePortIn(kServices, c.name), c.want);
  }
}

TEST(NamesFiles, ListsTheAddressesOfAHostInFileOrder) {
  constexpr std::string_view kHosts =
      "127.0.0.1\tlocalhost\n"
      "::1\t\tlocalhost ip6-localhost\n"
      "# 10.0.0.9 nas\n"
      "192.168.1.20 NAS.lan nas # the box\r\n"
      "fe80::1%eth0 nas\n";
  EXPECT_EQ(hostAddressesIn(kHosts, "localhost"),
            (std::vector<std::string_view>{"127.0.0.1", "::1"}));
  EXPECT_EQ(hostAddressesIn(kHosts, "Nas"),
            (std::vector<std::string_view>{"192.168.1.20", "fe80::1%eth0"}));
  EXPECT_EQ(hostAddressesIn(kHosts, "ip6-localhost"), (std::vector<std::string_view>{"::1"}));
  // The first column is not a name, so looking up an address finds nothing.
  EXPECT_TRUE(hostAddressesIn(kHosts, "127.0.0.1").empty());
  EXPECT_TRUE(hostAddressesIn(kHosts, "other").empty());
}

}  // namespace
}  // namespace cfs::server
