#pragma once
// A lock for a few dozen instructions of work, taken by the serving threads on every
// allocation of a connection's blocks: cheaper than a mutex when it is free, which is nearly
// always, since the threads that could want it at once are few.

#include <sched.h>

#include <atomic>

namespace cfs::server {

class SpinLock {
 public:
  constexpr SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    while (held_.exchange(true, std::memory_order_acquire)) {
      // A holder that was preempted holds it for a time slice: after a few turns, this thread
      // gives up its own instead of spinning through it.
      for (int turn = 0; held_.load(std::memory_order_relaxed); ++turn) {
        if (turn >= kSpinsBeforeYield) ::sched_yield();
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  static constexpr int kSpinsBeforeYield = 64;
  std::atomic<bool> held_{false};
};

}  // namespace cfs::server
