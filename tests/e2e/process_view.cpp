/*
 * Reads facts about a process, and about a TCP port, from the text under /proc, opened afresh on
 * each call, so nothing is remembered between calls. Memory and write counts share one search for
 * a labelled number, while descriptors come from listing a directory. The readers give zeros or an
 * empty list when the kernel's file cannot be opened, so a caller cannot tell that from a true
 * zero. To measure the peak of one stretch of work, reset it before and read it after.
 */
#include "process_view.hpp"

#include <dirent.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

namespace e2e {

namespace {

/// The number after `field` in /proc/<pid>/<file> ("VmRSS:" in status, "syscw:" in io); 0 when
/// absent.
std::size_t procField(pid_t pid, const std::string& file, const std::string& field) {
  std::ifstream entries("/proc/" + std::to_string(pid) + "/" + file);
  std::string word;
  // Word by word, so a label matches only whole, colon included; a file that did not open fails
  // the first read and gives 0.
  while (entries >> word) {
    if (word == field) {
      std::size_t value = 0;
      entries >> value;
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

std::size_t residentBytes(pid_t pid) {
  return procField(pid, "status", "VmRSS:") * 1024;  // the kernel gives kB
}

std::size_t writeCalls(pid_t pid) {
  return procField(pid, "io", "syscw:");
}

std::size_t peakResidentBytes(pid_t pid) {
  return procField(pid, "status", "VmHWM:") * 1024;
}

bool resetPeakResident(pid_t pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";  // the kernel's code for "reset the peak RSS"
  // The write may fail only here, when the buffer reaches the kernel, so the state is tested after
  // it.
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
    // readlink adds no terminating zero; the zeroed array, with its last byte left out, supplies
    // it.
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

std::size_t unreadBytesAt(std::uint16_t port) {
  // "sl local_address rem_address st tx_queue:rx_queue ...", addresses and counts in hex.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t unread = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const std::size_t colon = local.find(':');
    const std::size_t queueColon = queues.find(':');
    // "0A" is a listening socket, whose receive queue counts waiting connections, not bytes.
    if (colon == std::string::npos || queueColon == std::string::npos || state == "0A") continue;
    // The port is in hex: "0100007F:1F90" is port 8080.
    if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
    unread += std::strtoul(queues.c_str() + queueColon + 1, nullptr, 16);
  }
  return unread;
}

}  // namespace e2e
