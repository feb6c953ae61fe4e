#include "process_view.hpp"

#include <dirent.h>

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

std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return count;
}

}  // namespace e2e
