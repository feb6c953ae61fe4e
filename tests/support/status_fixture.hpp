#pragma once
// The snapshot the tests of the documents start from, each changing what its case is about.

#include "status/status.hpp"

namespace cfs::testing {

/// A snapshot with every field set, as the status of a running, configured connector that has
/// registered its connections reads.
Status runningStatus();

}  // namespace cfs::testing
