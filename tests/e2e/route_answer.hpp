#pragma once
// What a complete, well-formed answer of each of the three routes looks like from outside.

#include <cstdint>
#include <optional>
#include <string>

#include "harness.hpp"

namespace e2e {

/// Checks that `r` is the complete answer with status 200 that the route of `target` gives:
/// framed exactly, with the route's Content-Type and a body of the route's shape.
void expectRouteAnswer(const std::string& target, const std::optional<Response>& r);

/// `text` with the times that differ between two answers blanked: each local clock reading
/// "YYYY-MM-DD HH:MM:SS" of a snapshot, and the value of each Date field.
std::string withoutTimes(std::string text);

/// Asks for `target` on a fresh connection, checks the answer as expectRouteAnswer does, and
/// returns its body (empty without an answer).
std::string getBody(std::uint16_t port, const std::string& target);

}  // namespace e2e
