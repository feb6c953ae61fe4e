/*
 * Polls a condition against a steady-clock deadline, testing it before the clock so that even a
 * zero patience gets one answer.
 */
#include "support/wait_until.hpp"

#include <thread>

namespace cfs::testing {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds patience,
               std::chrono::milliseconds pause) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace cfs::testing
