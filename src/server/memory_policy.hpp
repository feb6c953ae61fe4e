#pragma once
// How the server uses the heap: one arena, high thresholds for mapping and trimming, and the
// free pages given back to the system once a crowd has left.
//
// glibc gives heap memory back only from the top of the heap, and only beyond the trim
// threshold, which applyHeapSettings sets high so that steady load does not fault the same pages
// in and out. Pages freed below the top stay resident: a burst of concurrent replies, each holding
// hundreds of KiB of log lines until a slow client takes them, leaves its high-water mark for
// the life of the process, and every rarer, larger burst raises it.
//
// The moments when a crowd leaves come without a timer: connections end. Two crowds are
// counted, the busy connections (a request read or a reply unsent, which hold a reply's pages)
// and the connections at all (each allocated in the heap as it was accepted and served; its
// coroutine frames and operations lie apart, in slabs that go back to the system as they empty,
// connection_memory.hpp). Whenever either has shrunk to half of the most it held since the last
// such moment, the heap is looked at. The look does not wait for the crowd to be gone: a
// connection that stays, one that sends half a head and stops, a client that reads slowly or
// a thousand idle keep-alive connections, would otherwise keep a crowd's memory for as long as
// it stays. A crowd of N that leaves is looked at about log2(N) times, the last time once what
// stays and as many again (at least two) are left, and once more as the last one leaves if
// nothing stays.
//
// Giving pages back is dear: the next request that writes one takes a page fault for it. So
// the heap is released only when it has grown well beyond what it held after the last release,
// or when a crowd counted at the last release has halved since (its pages are free now, without
// any growth to show it), and under steady load no more than once a second.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>

namespace cfs::server {

/// Sets the heap up for a server; called first thing in main, before any thread starts.
/// Every request allocates and frees buffers of tens to hundreds of KiB (file blocks, the
/// body): mapping those separately, or trimming the heap after each request, would return their
/// pages after each request and fault them in again for the next. One arena serves every
/// thread: a serving thread started for a slow file would otherwise get an arena of its own,
/// which stays mapped after the thread ends. Threads that run handlers at once then wait on the
/// one arena's lock, which costs little: allocation is a small part of a request, and such
/// threads are few.
void applyHeapSettings() noexcept;

/// The heap as CrowdHeapRelease sees it.
struct HeapPages {
  /// Bytes of the heap that are resident.
  std::size_t (*residentBytes)() noexcept;
  /// Gives the heap's free pages back to the system.
  void (*release)() noexcept;
  /// A steady clock.
  std::chrono::milliseconds (*now)() noexcept;
};

/// Resident heap growth tolerated before a look releases the heap: more than the heap pages one
/// request of the largest kind keeps while it is served (a reply of a thousand log lines holds
/// about 250 KiB), so that a client asking for such replies again and again does not have them
/// given back and faulted in again each time.
inline constexpr std::size_t kIdleHeapAllowance = 512 * 1024;
/// Least time between two releases, unless the heap grew by more than kCrowdGrowth times the
/// allowance (8 MiB for the process) or a crowd has halved since the last release: steady load
/// then pays for a release once a second at most, while the end of a real crowd is not kept
/// waiting.
inline constexpr std::chrono::milliseconds kReleaseSpacing{1000};
inline constexpr std::size_t kCrowdGrowth = 16;
/// A crowd is at least this many. Fewer at once raise the heap by no more than the pages of
/// three requests, and are not looked at: steady traffic of a few clients at a time would
/// otherwise have the heap looked at every few requests.
inline constexpr int kSmallestCrowd = 4;

/// How many members a crowd has, and the most it had since it last shrank to half of that.
class CrowdCount {
 public:
  /// A member came.
  void joined() noexcept;
  /// A member left; true when the crowd has now shrunk to half of the most it held since the
  /// last time this answered true, that most being at least kSmallestCrowd, and when the last
  /// member of a crowd for which it answered true leaves.
  bool left() noexcept;
  int now() const noexcept { return now_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> now_{0};
  std::atomic<int> peak_{0};
  std::atomic<bool> shrinking_{false};  ///< answered true on the way down, not yet at zero
};

/// Counts busy connections and connections, and looks at the heap whenever either crowd has
/// halved. A look releases the heap if its resident bytes exceed by more than `allowance` what
/// they were after the last release, or if a crowd of kSmallestCrowd or more counted at the
/// last release has halved since; and unless that crowd has, only if kReleaseSpacing has passed
/// since the last release or the growth exceeds kCrowdGrowth allowances. Clients that come one
/// at a time cost two atomic counts each for each crowd: one request at a time cannot raise the
/// heap above the pages of one request.
class CrowdHeapRelease {
 public:
  CrowdHeapRelease(HeapPages heap, std::size_t allowance) noexcept
      : heap_(heap), allowance_(allowance) {}
  CrowdHeapRelease(const CrowdHeapRelease&) = delete;
  CrowdHeapRelease& operator=(const CrowdHeapRelease&) = delete;

  void busyBegan() noexcept { busy_.joined(); }
  void busyEnded() noexcept;
  void connectionOpened() noexcept { connections_.joined(); }
  void connectionClosed() noexcept;

 private:
  void lookAtHeap() noexcept;

  HeapPages heap_;
  std::size_t allowance_;
  CrowdCount busy_;
  CrowdCount connections_;
  std::mutex looking_;
  // Guarded by looking_.
  std::size_t residentAfterRelease_ = 0;
  int busyAtRelease_ = 0;
  int connectionsAtRelease_ = 0;
  std::chrono::milliseconds lastRelease_{0};
  bool released_ = false;
};

/// This process's heap: the pages between the program break at start and the present one, and
/// malloc_trim.
HeapPages processHeap() noexcept;

/// A connection with a request read or a reply unsent, counted for as long as it lives in the
/// process's one CrowdHeapRelease, which looks at processHeap() with kIdleHeapAllowance.
class BusyConnection {
 public:
  BusyConnection() noexcept;
  ~BusyConnection();
  BusyConnection(const BusyConnection&) = delete;
  BusyConnection& operator=(const BusyConnection&) = delete;
};

/// A connection, busy or idle, counted the same way for as long as it lives.
class OpenConnection {
 public:
  OpenConnection() noexcept;
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;
};

}  // namespace cfs::server
