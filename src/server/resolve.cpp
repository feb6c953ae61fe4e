/*
 * Turns listen text into a port and an address in independent steps. lookupPort() decides between
 * number and service name, and passes names to servicePort(), which asks the system's list before
 * the built-in table. literalAddress() parses without any name lookup, while resolveName() has two
 * builds, chosen by CFS_RESOLVE_WITHOUT_NSS, that both prefer IPv4 over IPv6. Nothing is cached or
 * shared between calls, and an address that cannot be had comes back as nullopt.
 */
#include "server/resolve.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <utility>

#include "common/ascii.hpp"
#include "common/decimal.hpp"
#include "common/file_read.hpp"
#include "server/listen_address.hpp"
#include "server/names_files.hpp"

namespace cfs::server {

namespace {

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

std::optional<std::uint16_t> servicePort(std::string_view name) {
  // Both the table below and servicePortIn() compare exactly, so "HTTP" matches only once lowered.
  const std::string lower = asciiLowered(name);
#if defined(CFS_RESOLVE_WITHOUT_NSS)
  if (const auto port = servicePortIn(readWholeFile(kServicesFile), lower)) return port;
#else
  servent entry{};
  servent* found = nullptr;
  char scratch[1024];
  // A missing entry also returns 0, with `found` left null, so both are tested. The port arrives
  // in network byte order.
  if (::getservbyname_r(lower.c_str(), "tcp", &entry, scratch, sizeof scratch, &found) == 0 &&
      found != nullptr)
    return ntohs(static_cast<std::uint16_t>(found->s_port));
#endif
  for (const auto& [known, port] : kWellKnownPorts)
    if (known == lower) return port;
  return std::nullopt;
}

// An interface name, or the interface's index in digits; 0, no zone, for anything else.
std::uint32_t zoneIndex(const std::string& zone) {
  if (zone.empty()) return 0;
  // The name is tried first, so an interface whose name is all digits wins over the index those
  // digits spell.
  if (const unsigned index = ::if_nametoindex(zone.c_str()); index != 0) return index;
  return parseDigitsAs<std::uint32_t>(zone).value_or(0);
}

}  // namespace

PortLookup lookupPort(std::string_view text) {
  // Digits after one optional sign are a number, in range or not; anything else names a service.
  std::string_view digits = text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (negative || digits.front() == '+')) digits.remove_prefix(1);
  // True for empty text too, which therefore skips the service lookup and gets port 0 below.
  if (!std::all_of(digits.begin(), digits.end(), isDigit)) {
    const std::optional<std::uint16_t> service = servicePort(text);
    if (!service) return {0, "listen tcp: lookup tcp/" + std::string(text) + ": unknown port"};
    return {*service, ""};
  }
  if (digits.empty()) return {0, ""};
  const std::optional<std::uint16_t> port = parseDigitsAs<std::uint16_t>(digits);
  // "70000" does not fit 16 bits and "-80" is negative, so both are refused; "-0" passes as 0.
  if (!port || (negative && *port != 0)) {
    return {0, "listen tcp: address " + std::string(text) + ": invalid port"};
  }
  return {*port, ""};
}

std::optional<asio::ip::address> literalAddress(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    // inet_pton stores network byte order, while address_v4 takes its integer in host order.
    return asio::ip::address_v4(ntohl(v4.s_addr));
  }
  const std::size_t percent = host.find('%');
  // inet_pton accepts no zone, so "fe80::1%eth0" is parsed as "fe80::1" and "eth0" goes to
  // zoneIndex(). Without a "%", substr up to npos keeps the whole host.
  const std::string bare = host.substr(0, percent);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return std::nullopt;
  asio::ip::address_v6::bytes_type bytes;
  std::copy(std::begin(v6.s6_addr), std::end(v6.s6_addr), bytes.begin());
  const std::string zone = percent == std::string::npos ? "" : host.substr(percent + 1);
  return unmapped(asio::ip::address_v6(bytes, zoneIndex(zone)));
}

#if defined(CFS_RESOLVE_WITHOUT_NSS)

// From /etc/hosts: its first IPv4 address for `host`, else its first IPv6 address there.
// "localhost" is the IPv4 loopback address when the file does not name it.
std::optional<asio::ip::address> resolveName(const std::string& host) {
  std::optional<asio::ip::address> firstV4, firstV6;
  // Held in a local because hostAddressesIn() returns views into this text.
  const std::string hosts = readWholeFile(kHostsFile);
  for (const std::string_view text : hostAddressesIn(hosts, host)) {
    const std::optional<asio::ip::address> address = literalAddress(std::string(text));
    if (!address) continue;
    if (address->is_v4() && !firstV4) firstV4 = address;
    if (address->is_v6() && !firstV6) firstV6 = address;
  }
  if (firstV4) return firstV4;
  if (firstV6) return firstV6;
  if (equalsIgnoreCase(host, "localhost")) return asio::ip::address_v4::loopback();
  return std::nullopt;
}

#else

std::optional<asio::ip::address> resolveName(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // A failed call yields no list, so there is nothing to free here.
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
      // The scope id keeps a link-local address tied to its interface.
      firstV6 = unmapped(asio::ip::address_v6(bytes, in6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  // The values were copied out of the list, so they outlive it; both are empty when it held
  // neither family.
  return firstV4 ? firstV4 : firstV6;
}

#endif

}  // namespace cfs::server
