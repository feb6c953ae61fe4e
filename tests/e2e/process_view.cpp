#include "process_view.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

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

std::size_t peakResidentBytes(pid_t pid) {
  return statusField(pid, "VmHWM:") * 1024;
}

bool resetPeakResident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";  // the kernel's code for "reset the peak RSS"
  clear.flush();
  return static_cast<bool>(clear);
}

Descriptors descriptorsOf(pid_t pid) {
  Descriptors out;
  const std::string dirPath = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(dirPath.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    out.numbers.push_back(std::atoi(entry->d_name));
    std::array<char, 64> target{};
    const std::string link = dirPath + "/" + entry->d_name;
    if (::readlink(link.c_str(), target.data(), target.size() - 1) > 0 &&
        std::string_view(target.data()).starts_with("socket:")) {
      ++out.sockets;
    }
  }
  ::closedir(dir);
  return out;
}

std::size_t openDescriptors(pid_t pid) {
  return descriptorsOf(pid).numbers.size();
}

}  // namespace e2e
