#include "process_view.hpp"

#include <fstream>
#include <string>

namespace e2e {

namespace {

/// The number after `field` in /proc/<pid>/status ("Threads:", "VmRSS:"); 0 when absent.
std::size_t statusField(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string word;
  while (status >> word) {
    if (word == field) {
      std::size_t value = 0;
      status >> value;
      return value;
    }
  }
  return 0;
}

}  // namespace

int runtimeThreads() {
#if defined(__SANITIZE_THREAD__) || defined(CFS_EMULATOR)
  return 1;
#else
  return 0;
#endif
}

int threadCount(pid_t pid) {
  return static_cast<int>(statusField(pid, "Threads:"));
}

std::size_t residentBytes(pid_t pid) {
  return statusField(pid, "VmRSS:") * 1024;  // the kernel gives kB
}

}  // namespace e2e
