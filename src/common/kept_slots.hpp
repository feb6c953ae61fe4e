#pragma once
// Buffers of the usual size kept for the requests that come next, shared by every thread: a
// steady load then asks the allocator for none. A slot holds a buffer or null; taking one and
// giving one back cost one atomic operation each while the first slot tried serves.
//
// The slots need no destructor. A thread_local that has one makes the C library register it on
// the thread's first use, and glibc ends the process when it has no memory for that: on a thread
// just started for slow file work, at the peak of a load. Nor are they destroyed at exit, while
// a thread still held inside file work may give a buffer back: a buffer kept at exit is left to
// the system. So a pool is a constinit global of static storage.

#include <array>
#include <atomic>
#include <cstddef>

namespace cfs {

template <typename T, std::size_t N>
class KeptSlots {
 public:
  /// A kept buffer, now the caller's, or null when none is left.
  T* take() noexcept {
    for (std::atomic<T*>& slot : slots_) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* kept = slot.exchange(nullptr, std::memory_order_acquire)) return kept;
    }
    return nullptr;
  }

  /// Keeps `buffer` in a free slot; false when none is free, and it stays the caller's.
  bool keep(T* buffer) noexcept {
    for (std::atomic<T*>& slot : slots_) {
      T* vacant = nullptr;
      if (slot.compare_exchange_strong(vacant, buffer, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return true;
      }
    }
    return false;
  }

 private:
  std::array<std::atomic<T*>, N> slots_{};
};

}  // namespace cfs
