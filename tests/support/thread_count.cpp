/*
 * Scans the process's status file under /proc word by word for its thread count; a failed open
 * skips the loop and gives 0.
 */
#include "support/thread_count.hpp"

#include <fstream>
#include <string>

namespace cfs::testing {

int threadCount(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return 0;
}

}  // namespace cfs::testing
