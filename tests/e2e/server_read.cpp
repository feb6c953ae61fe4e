#include "server_read.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "support/wait_until.hpp"

namespace e2e {

namespace {

/// The port of a socket address, local or peer, of `fd`; 0 when it has none.
std::uint16_t portOf(int fd, bool peer) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? ::getpeername(fd, any, &length) : ::getsockname(fd, any, &length)) != 0) return 0;
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(any)->sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(any)->sin6_port);
  return 0;
}

/// The number after the last colon of `field`, in hexadecimal as /proc/net/tcp writes them.
std::size_t hexAfterColon(const std::string& field) {
  return std::stoul(field.substr(field.rfind(':') + 1), nullptr, 16);
}

/// The bytes received and not yet read by the socket whose local port is `localPort` and whose
/// peer's port is `peerPort`, as the kernel lists it in `table` (/proc/net/tcp or tcp6).
std::optional<std::size_t> unreadBytes(const char* table, std::uint16_t localPort,
                                       std::uint16_t peerPort) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    if (hexAfterColon(local) == localPort && hexAfterColon(remote) == peerPort) {
      return hexAfterColon(queues);  // "tx_queue:rx_queue"
    }
  }
  return std::nullopt;
}

/// Bytes sent on `fd` that the peer's kernel has not acknowledged yet.
std::optional<std::size_t> unacknowledgedBytes(int fd) {
  int count = 0;
  if (::ioctl(fd, SIOCOUTQ, &count) != 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

}  // namespace

// Two facts together: the client's kernel holds nothing unacknowledged, so every byte reached
// the server's socket; and the server's socket holds nothing unread, so the server has taken
// them all. Either alone would not do: an empty receive queue is also one that nothing has
// reached yet, and bytes that have reached it may still wait there to be read together with
// the next ones.
bool waitUntilServerHasRead(const Connection& connection) {
  const int fd = connection.fd();
  const std::uint16_t clientPort = portOf(fd, false);
  const std::uint16_t serverPort = portOf(fd, true);
  return cfs::testing::waitUntil(
      [&] {
        if (unacknowledgedBytes(fd) != std::size_t{0}) return false;
        std::optional<std::size_t> unread = unreadBytes("/proc/net/tcp", serverPort, clientPort);
        if (!unread) unread = unreadBytes("/proc/net/tcp6", serverPort, clientPort);
        return unread == std::size_t{0};
      },
      std::chrono::seconds(10));
}

}  // namespace e2e
