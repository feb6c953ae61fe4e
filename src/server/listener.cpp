#include "server/listener.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <asio/ip/v6_only.hpp>
#include <asio/socket_base.hpp>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/ascii.hpp"
#include "server/errors.hpp"
#include "server/names_files.hpp"

namespace cfs::http {

namespace {

using asio::ip::tcp;

constexpr std::string_view kDefaultPort = "80";
constexpr long kLargestPort = 65535;
/// Ports are read with saturation: any longer digit string is simply out of range.
constexpr long kPortSaturation = 1L << 30;

/// Service names that work even where /etc/services lacks them.
constexpr std::array<std::pair<std::string_view, std::uint16_t>, 14> kWellKnownPorts{{
    {"ftp", 21},
    {"ftps", 990},
    {"gopher", 70},
    {"http", 80},
    {"https", 443},
    {"imap2", 143},
    {"imap3", 220},
    {"imaps", 993},
    {"pop3", 110},
    {"pop3s", 995},
    {"smtp", 25},
    {"submissions", 465},
    {"ssh", 22},
    {"telnet", 23},
}};

Listener failed(std::string error) {
  return Listener{std::nullopt, std::move(error), ""};
}

std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

/// A port of digits with an optional sign, saturated; nullopt when it is a service name.
std::optional<long> numericPort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value < kPortSaturation) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

std::optional<std::uint16_t> servicePort(std::string_view name) {
  const std::string lower = lowercase(name);
#if defined(CFS_RESOLVE_WITHOUT_NSS)
  if (const auto port = servicePortIn(readNamesFile(kServicesFile), lower)) return port;
#else
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  if (::getservbyname_r(lower.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<std::uint16_t>(found->s_port));
#endif
  for (const auto& [known, port] : kWellKnownPorts)
    if (known == lower) return port;
  return std::nullopt;
}

struct PortLookup {
  std::uint16_t port = 0;
  std::string error;
};

/// An empty port means 0, so that the system picks one.
PortLookup lookupPort(std::string_view text) {
  std::optional<long> number = numericPort(text);
  if (!number) {
    const auto service = servicePort(text);
    if (!service) return {0, "listen tcp: lookup tcp/" + std::string(text) + ": unknown port"};
    number = *service;
  }
  if (*number < 0 || *number > kLargestPort)
    return {0, "listen tcp: address " + std::string(text) + ": invalid port"};
  return {static_cast<std::uint16_t>(*number), ""};
}

asio::ip::address unmapped(const asio::ip::address_v6& address) {
  if (address.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, address);
  return address;
}

std::uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return index;
  std::uint32_t number = 0;
  for (const char c : zone) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return number;
}

/// An IPv4 literal, or an IPv6 literal with an optional "%zone".
std::optional<asio::ip::address> literalAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  const std::size_t percent = host.find('%');
  const std::string bare = host.substr(0, percent);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), bytes.begin());
  const std::string zone = percent == std::string::npos ? "" : host.substr(percent + 1);
  return unmapped(asio::ip::address_v6(bytes, zoneIndex(zone)));
}

#if defined(CFS_RESOLVE_WITHOUT_NSS)

/// The first IPv4 address that /etc/hosts gives `host`, else its first IPv6 address there.
/// "localhost" is the IPv4 loopback address when the file does not name it.
std::optional<asio::ip::address> resolveName(const std::string& host) {
  std::optional<asio::ip::address> firstV4, firstV6;
  const std::string hosts = readNamesFile(kHostsFile);
  for (const std::string_view text : hostAddressesIn(hosts, host)) {
    const std::optional<asio::ip::address> address = literalAddress(std::string(text));
    if (!address) continue;
    if (address->is_v4() && !firstV4) firstV4 = address;
    if (address->is_v6() && !firstV6) firstV6 = address;
  }
  if (firstV4) return firstV4;
  if (firstV6) return firstV6;
  if (lowercase(host) == "localhost") return asio::ip::address_v4::loopback();
  return std::nullopt;
}

#else

/// The first IPv4 address of `host`, else its first IPv6 address.
std::optional<asio::ip::address> resolveName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return std::nullopt;
  std::optional<asio::ip::address> firstV4, firstV6;
  for (const addrinfo* at = list; at != nullptr; at = at->ai_next) {
    if (at->ai_family == AF_INET && !firstV4) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      firstV4 = asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
    } else if (at->ai_family == AF_INET6 && !firstV6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr),
                bytes.begin());
      firstV6 = unmapped(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  return firstV4 ? firstV4 : firstV6;
}

#endif

/// RFC 5952 text: lower-case hex groups, the longest run of two or more zero groups (the first
/// of equal runs) written as "::".
std::string ipv6Text(const asio::ip::address_v6::bytes_type& bytes) {
  std::array<unsigned, 8> groups{};
  for (std::size_t i = 0; i < groups.size(); ++i)
    groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  std::size_t runStart = groups.size(), runLength = 0;
  for (std::size_t i = 0; i < groups.size();) {
    std::size_t j = i;
    while (j < groups.size() && groups[j] == 0) ++j;
    if (j - i > runLength) {
      runStart = i;
      runLength = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  if (runLength < 2) runStart = groups.size();
  std::string text;
  char hex[8];
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == runStart) {
      text += "::";
      i += runLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    std::snprintf(hex, sizeof hex, "%x", groups[i]);
    text += hex;
  }
  return text;
}

std::string socketError(const std::string& shown, std::string_view call,
                        const std::error_code& error) {
  return "listen tcp " + shown + ": " + std::string(call) + ": " + errorText(error);
}

}  // namespace

std::string splitHostPort(std::string_view address, HostPort& out) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return std::string(kMissingPort);
  std::size_t noOpenFrom = 0, noCloseFrom = 0;
  std::string_view host;
  if (address[0] == '[') {
    // The first ']' must stand just before the last ':'.
    const std::size_t close = address.find(']');
    if (close == std::string_view::npos) return "missing ']' in address";
    if (close + 1 == address.size()) return std::string(kMissingPort);
    if (close + 1 != lastColon)
      return std::string(address[close + 1] == ':' ? kTooManyColons : kMissingPort);
    host = address.substr(1, close - 1);
    noOpenFrom = 1;
    noCloseFrom = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return std::string(kTooManyColons);
  }
  if (address.find('[', noOpenFrom) != std::string_view::npos) return "unexpected '[' in address";
  if (address.find(']', noCloseFrom) != std::string_view::npos) return "unexpected ']' in address";
  out.host = std::string(host);
  out.port = std::string(address.substr(lastColon + 1));
  return "";
}

Listener openListener(asio::io_context& io, std::string_view address) {
  HostPort hostPort{"", std::string(kDefaultPort)};
  if (!address.empty()) {
    if (std::string why = splitHostPort(address, hostPort); !why.empty())
      return failed("listen tcp: address " + std::string(address) + ": " + why);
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
  const std::string shown = everyAddress ? ":" + std::to_string(port.port) : endpointText(endpoint);

  tcp::acceptor acceptor(io);
  std::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (error == asio::error::address_family_not_supported && everyAddress) {
    endpoint = tcp::endpoint(asio::ip::address_v4::any(), port.port);
    acceptor.open(endpoint.protocol(), error);
  }
  if (error) return failed(socketError(shown, "socket", error));
  if (endpoint.protocol() == tcp::v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), error);
    if (error) return failed(socketError(shown, "setsockopt", error));
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return failed(socketError(shown, "setsockopt", error));
  acceptor.bind(endpoint, error);
  if (error) return failed(socketError(shown, "bind", error));
  acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return failed(socketError(shown, "listen", error));
  // Port 0 leaves the choice to the system: later texts name the port it chose.
  const tcp::endpoint bound = acceptor.local_endpoint(error);
  std::string boundText = shown;
  if (!error) boundText = everyAddress ? ":" + std::to_string(bound.port()) : endpointText(bound);
  return Listener{std::move(acceptor), "", std::move(boundText)};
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
    host += ::if_indextoname(static_cast<unsigned>(scope), name) != nullptr ? std::string(name)
                                                                            : std::to_string(scope);
  }
  return "[" + host + "]:" + port;
}

}  // namespace cfs::http
