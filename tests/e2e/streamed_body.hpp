#pragma once
// Checks a long chunked reply against the body it must carry while it arrives, holding no more
// than one receive of it: reading a few hundred megabytes into strings first would cost more
// than the server takes to send them.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "harness.hpp"

namespace e2e {

/// Reads one reply with status 200 in chunked coding from `connection` and compares its body
/// with `expected`; returns what differs, or an empty text when it is the same, byte for byte.
/// Each wait for bytes is bounded.
std::string differenceFromChunkedReply(Connection& connection, std::string_view expected);

/// What one chunked reply brought.
struct ChunkedReply {
  /// What is wrong: the head, the framing, or a body byte other than the one of `expected` at
  /// its place; empty when nothing is.
  std::string difference;
  std::size_t bodyBytes = 0;  ///< body bytes received
  bool lastChunk = false;     ///< the body ended with its last chunk, not with the connection
};

/// Reads one reply with status 200 in chunked coding from `connection` to its last chunk or the
/// end of the connection, comparing its body with `expected` as it comes; once `pauseAfter`
/// body bytes came, calls `atPause` before it reads on.
ChunkedReply readChunkedReply(Connection& connection, std::string_view expected,
                              std::size_t pauseAfter, const std::function<void()>& atPause);

}  // namespace e2e
