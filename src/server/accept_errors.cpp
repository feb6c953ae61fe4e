#include "server/accept_errors.hpp"

#include <cerrno>

namespace cfs::server {

AcceptOutcome classifyAcceptError(int errnoValue) noexcept {
  // The same value on Linux, but not everywhere, so not two labels of one switch.
  if (errnoValue == EAGAIN || errnoValue == EWOULDBLOCK) return AcceptOutcome::WaitForConnection;
  switch (errnoValue) {
    // A connection that failed while it waited in the queue, or an accept cut short by a
    // signal: the next connection may be fine.
    case ECONNABORTED:
    case EINTR:
    // Firewall rules refused this one connection.
    case EPERM:
    // Linux hands a network error already pending on the new connection to accept(2) itself,
    // and its manual asks to treat these as EAGAIN: they say nothing about the listener.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return AcceptOutcome::Retry;
    // Out of descriptors in the process or the system, out of socket buffer memory, or slow:
    // retrying at once would spin, while connections that end meanwhile give resources back.
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case ETIMEDOUT:
      return AcceptOutcome::RetryAfterPause;
    default:
      return AcceptOutcome::Stop;
  }
}

bool outOfDescriptors(int errnoValue) noexcept {
  return errnoValue == EMFILE || errnoValue == ENFILE;
}

}  // namespace cfs::server
