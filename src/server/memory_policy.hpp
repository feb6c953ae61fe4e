#pragma once
// How the server uses the heap: one arena, high thresholds for mapping and trimming, and the
// free pages given back to the system when the server falls idle after a busy spell.
//
// glibc gives heap memory back only from the top of the heap, and only beyond the trim
// threshold, which applyHeapSettings sets high so that steady load does not fault the same pages
// in and out. Pages freed below the top stay resident: a burst of concurrent replies, each holding
// hundreds of KiB of log lines until a slow client takes them, leaves its high-water mark for
// the life of the process, and every rarer, larger burst raises it. The moment the last busy
// connection (one with a request read or a reply unsent) falls idle is the one point where
// nothing waits for those pages, and it comes without a timer. Idle keep-alive connections
// hold none of those pages, so they do not count: a monitor or an open browser tab would
// otherwise keep a crowd's memory for as long as it stays.
//
// Giving pages back is dear: the next request that writes one takes a page fault for it. So
// the heap is trimmed only when it has grown well beyond what it held after the last trim,
// which steady traffic of any kind stops doing once its own pages are in.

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

/// The heap as IdleHeapRelease sees it.
struct HeapPages {
  /// Bytes of the heap that are resident.
  std::size_t (*residentBytes)() noexcept;
  /// Gives the heap's free pages back to the system.
  void (*release)() noexcept;
  /// A steady clock.
  std::chrono::milliseconds (*now)() noexcept;
};

/// Resident heap growth tolerated before an idle moment trims the heap: more than the heap
/// pages one request of the largest kind keeps while it is served (a reply of a thousand log
/// lines holds about 250 KiB), so that a client asking for such replies again and again does
/// not have them given back and faulted in again each time.
inline constexpr std::size_t kIdleHeapAllowance = 512 * 1024;
/// Least time between two releases, unless the heap grew by more than kCrowdGrowth times the
/// allowance (8 MiB for the process): steady load then pays for a release once a second at
/// most, while the end of a real crowd is not kept waiting.
inline constexpr std::chrono::milliseconds kReleaseSpacing{1000};
inline constexpr std::size_t kCrowdGrowth = 16;

/// Counts busy connections. When the last one falls idle, after two or more were busy at once
/// since the last look, it looks at the heap and releases it if its resident bytes exceed by
/// more than `allowance` what they were after the last release, and either kReleaseSpacing
/// has passed since that release or they exceed it by more than kCrowdGrowth allowances. Clients
/// that come one at a time cost two atomic counts each: one request at a time cannot raise the heap
/// above the pages of one request.
class IdleHeapRelease {
 public:
  IdleHeapRelease(HeapPages heap, std::size_t allowance) noexcept
      : heap_(heap), allowance_(allowance) {}
  IdleHeapRelease(const IdleHeapRelease&) = delete;
  IdleHeapRelease& operator=(const IdleHeapRelease&) = delete;

  void opened() noexcept;
  void closed() noexcept;

 private:
  void lookAtHeap() noexcept;

  HeapPages heap_;
  std::size_t allowance_;
  std::atomic<int> open_{0};
  std::atomic<bool> crowded_{false};
  std::mutex looking_;
  // Guarded by looking_.
  std::size_t residentAfterRelease_ = 0;
  std::chrono::milliseconds lastRelease_{0};
  bool released_ = false;
};

/// This process's heap: the pages between the program break at start and the present one, and
/// malloc_trim.
HeapPages processHeap() noexcept;

/// A connection with a request read or a reply unsent, counted for as long as it lives in the
/// process's one IdleHeapRelease, which looks at processHeap() with kIdleHeapAllowance.
class BusyConnection {
 public:
  BusyConnection() noexcept;
  ~BusyConnection();
  BusyConnection(const BusyConnection&) = delete;
  BusyConnection& operator=(const BusyConnection&) = delete;
};

}  // namespace cfs::server
