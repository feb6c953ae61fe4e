#pragma once
// Checks a long chunked reply against the body it must carry while it arrives, holding no more
// than one receive of it: reading a few hundred megabytes into strings first would cost more
// than the server takes to send them.

#include <string>
#include <string_view>

#include "harness.hpp"

namespace e2e {

/// Reads one reply with status 200 in chunked coding from `connection` and compares its body
/// with `expected`; returns what differs, or an empty text when it is the same, byte for byte.
/// Each wait for bytes is bounded.
std::string differenceFromChunkedReply(Connection& connection, std::string_view expected);

}  // namespace e2e
