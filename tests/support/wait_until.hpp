#pragma once
// Waiting for what a test cannot be told of and must look for again and again: a count of
// threads or descriptors, a line in a log, a request held inside the server.

#include <chrono>
#include <functional>

namespace cfs::testing {

/// Asks `done` at once and then after each `pause`, until it answers true or `patience` has
/// passed; returns its last answer. A `done` that compares a reading with the one before
/// waits for the reading to hold still for one pause.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience,
               std::chrono::milliseconds pause = std::chrono::milliseconds(2));

}  // namespace cfs::testing
