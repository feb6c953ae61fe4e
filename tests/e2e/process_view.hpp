#pragma once
// What the kernel tells about the server process: its threads and its resident memory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "server/thread_bounds.hpp"
#include "support/thread_count.hpp"

namespace e2e {

/// Threads the server may have in all.
inline constexpr int kMaxServerThreads = cfs::server::kMaxThreads;

/// Threads that the runtime of this build adds to the server: ThreadSanitizer runs one of its
/// own beside the program's, and so does the emulator that runs a server built for another
/// processor (qemu's user mode, for its read-copy-update work).
int runtimeThreads();

/// Threads of process `pid` now; 0 once it is gone.
using cfs::testing::threadCount;

/// Resident memory of process `pid` now, in bytes; 0 once it is gone.
std::size_t residentBytes(pid_t pid);

/// The most resident memory process `pid` had (VmHWM), in bytes; 0 once it is gone.
std::size_t peakResidentBytes(pid_t pid);

/// Sets the peak of process `pid` back to its resident memory now; false when that failed.
bool resetPeakResident(pid_t pid);
/// Write calls that process `pid` has made so far (write, writev and their kin, not send);
/// 0 once it is gone.
std::size_t writeCalls(pid_t pid);

/// The descriptors a process has open: their numbers, and how many of them are sockets.
struct Descriptors {
  std::vector<int> numbers;
  int sockets = 0;
};

/// The descriptors process `pid` holds open now; none once it is gone.
Descriptors descriptorsOf(pid_t pid);

/// How many descriptors process `pid` holds open now; 0 once it is gone.
std::size_t openDescriptors(pid_t pid);

/// Bytes that clients sent to local TCP port `port` and that the server has not read yet, on
/// its accepted connections and those still queued: the kernel's receive queues.
std::size_t unreadBytesAt(std::uint16_t port);

}  // namespace e2e
