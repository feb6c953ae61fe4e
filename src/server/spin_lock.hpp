#pragma once
// A lock for steps of a few instructions that nearly never meet: taking and giving it back is
// one atomic exchange and one store, where a mutex costs a call into the C library each way.
// A thread that finds it taken yields its processor until it is free, so a holder that was
// preempted, or that makes a few system calls under it, is not spun against for long.

#include <atomic>
#include <thread>

namespace cfs::server {

class SpinLock {
 public:
  void lock() noexcept {
    while (taken_.exchange(true, std::memory_order_acquire)) {
      while (taken_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() noexcept { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

}  // namespace cfs::server
