#pragma once
// Whether the server has read what a client sent: the means of sending a request in two pieces
// that the server certainly reads apart.

#include "harness.hpp"

namespace e2e {

/// Waits, a bounded while, until the server has read every byte sent so far on `connection`;
/// false when it never does. Bytes sent after it returns true come in a read of their own.
bool waitUntilServerHasRead(const Connection& connection);

}  // namespace e2e
