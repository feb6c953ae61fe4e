#pragma once
// A lock for steps of a few dozen instructions that nearly never meet, taken on every
// allocation of a connection's blocks and on every change of a waiting connection's state:
// taking and giving it back is one atomic exchange and one store, where a mutex costs a call
// into the C library each way. A thread that finds it taken spins a few turns, then yields its
// processor until it is free, so a holder that was preempted, or that makes a few system calls
// under it, is not spun against for long.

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
