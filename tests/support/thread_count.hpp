#pragma once
// How many threads a process has, as the kernel counts them: the unit tests of the engine count
// their own process's, the end-to-end tests the server's.

#include <sys/types.h>

namespace cfs::testing {

/// Threads of process `pid` now; 0 once it is gone.
int threadCount(pid_t pid);

}  // namespace cfs::testing
