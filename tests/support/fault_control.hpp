#pragma once
// How a test steers the fault library it preloads into the server (file_faults.cpp): the
// environment variables the library reads when it is loaded, and a block of shared memory
// through which the test switches failures on and off while the server runs and sees what the
// library did.

#include <atomic>
#include <cstdint>

namespace cfs::testing {

/// Opens of a path that contains this text wait while the gate file exists...
inline constexpr char kHoldPathEnv[] = "CFS_FAULTS_HOLD_PATH";
/// ...named by this variable; a gate that stays longer than kHoldLimitSeconds lets them go.
inline constexpr char kHoldGateEnv[] = "CFS_FAULTS_HOLD_GATE";
inline constexpr int kHoldLimitSeconds = 60;

/// A file of sizeof(FaultControl) zero bytes, mapped shared by the library and the test.
inline constexpr char kControlFileEnv[] = "CFS_FAULTS_CONTROL";

/// Set by the test while the server runs, read by the library on every call it hooks. The
/// library, built only where they are, checks that these atomics are lock-free: such atomics
/// work across processes, and an allocation hook must never wait. 32 bits each, which every
/// target the tests build for can at least link.
struct FaultControl {
  /// Every Nth call of each kind fails while N is not 0: allocations (operator new throws,
  /// malloc, calloc and aligned_alloc give null), reads of regular files (EIO), writes to sockets
  /// (ECONNRESET and EPIPE in turn).
  std::atomic<std::uint32_t> failAllocationEvery;
  std::atomic<std::uint32_t> failFileReadEvery;
  std::atomic<std::uint32_t> failSocketWriteEvery;
  /// Calls that the library failed, by kind.
  std::atomic<std::uint32_t> failedAllocations;
  std::atomic<std::uint32_t> failedFileReads;
  std::atomic<std::uint32_t> failedSocketWrites;
  std::atomic<std::uint32_t> heldNow;   ///< opens waiting at the gate now
  std::atomic<std::uint32_t> heldPeak;  ///< most opens that ever waited at once
  /// The next N registrations of a socket with an event loop (epoll_ctl EPOLL_CTL_ADD) fail
  /// with ENOSPC, as once fs.epoll.max_user_watches is reached; each failure counts N down.
  std::atomic<std::uint32_t> failSocketRegistrationsLeft;
  std::atomic<std::uint32_t> failedSocketRegistrations;
  /// While not 0, every read of a regular file first waits this many microseconds, as on a disk
  /// that seeks for each read (entries under /proc are not slowed); slowedFileReads counts the
  /// reads that waited.
  std::atomic<std::uint32_t> slowFileReadMicros;
  std::atomic<std::uint32_t> slowedFileReads;
};

}  // namespace cfs::testing
