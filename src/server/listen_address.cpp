/*
 * Splits a listen value into host and port strings, and turns socket addresses back into the text
 * that messages show. Splitting is purely textual: a problem comes back in the error member, and
 * the port is not checked. In the other direction an endpoint is first reduced to IPv4 if it maps
 * one; an address that stays IPv6 gets its groups compressed, then its zone, brackets and port.
 * The functions share no state.
 */
#include "server/listen_address.hpp"

#include <net/if.h>

#include <array>
#include <cstdio>

namespace cfs::server {

namespace {

using asio::ip::tcp;

/// RFC 5952 text: lower-case hex groups, the longest run of two or more zero groups (the first
/// of equal runs) written as "::".
std::string ipv6Text(const asio::ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // A runStart of 8, one past the last group, means that there is no run to shorten.
  std::size_t runStart = groups.size(), runLength = 0;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    // Strictly longer, so that the first of two equal runs is kept.
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  // A lone zero group is written as "0", not shortened.
  if (runLength < 2) runStart = groups.size();
  std::string text;
  char hex[8];
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == runStart) {
      text += "::";
      // The loop's own increment takes the last step: for 2001:db8::1 the run starts at 2 with
      // length 5, so i becomes 6 here and 7 next.
      i += runLength - 1;
      continue;
    }
    // After "::" the separator is already there.
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  return text;
}

}  // namespace

asio::ip::address unmapped(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address);
  return address;
}

HostPort splitHostPort(std::string_view address) {
  const auto failed = [](std::string_view error) { return HostPort{{}, {}, std::string(error)}; };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return failed(kMissingPort);
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  std::string_view host;
  // Reading the first character is valid, because a colon was found and the value is thus not
  // empty.
  if (address[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return failed("missing ']' in address");
    if (close + 1 == address.size()) return failed(kMissingPort);
    // "[::1]:80:90" has too many colons, while "[::1]x:80" counts as having no port.
    if (close + 1 != lastColon)
      return failed(address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = address.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return failed(kTooManyColons);
  }
  // The searches skip only the bracket pair already accepted, so a stray bracket in the port is
  // refused too.
  if (address.find('[', noOpenFrom) != std::string_view::npos)
    return failed("unexpected '[' in address");
  if (address.find(']', noCloseFrom) != std::string_view::npos)
    return failed("unexpected ']' in address");
  return {std::string(host), std::string(address.substr(lastColon + 1)), {}};
}

std::string endpointText(const tcp::endpoint& endpoint) {
  asio::ip::address address = endpoint.address();
  if (address.is_v6()) address = unmapped(address.to_v6());
  const std::string port = std::to_string(endpoint.port());
  if (address.is_v4()) return address.to_v4().to_string() + ":" + port;
  const asio::ip::address_v6 v6 = address.to_v6();
  std::string host = ipv6Text(v6.to_bytes());
  if (const unsigned long scope = v6.scope_id(); scope != 0) {
    char name[IF_NAMESIZE];
    host += '%';
    // The zone falls back to its number when the system has no interface name for it.
    host += ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr ? std::string(name)
                                                                            : std::to_string(scope);
  }
  return "[" + host + "]:" + port;
}

std::string portOnlyText(unsigned short port) {
  // Appended to, not prefixed: g++ 12 at -O3 wrongly reports an overlap (-Wrestrict) when a
  // character string is put in front of a temporary string.
  std::string text(1, ':');
  text += std::to_string(port);
  return text;
}

}  // namespace cfs::server
