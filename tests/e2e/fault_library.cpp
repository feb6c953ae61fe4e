/*
 * Shares one FaultControl between the test and a server process through a file mapped into memory.
 * The constructor creates and maps the file, and environment() gives the server the library to
 * preload and the file's path, so the test can arm failures and read counters while the server
 * runs. Tests ask whyNoFaultLibrary() first, because environment() throws in a build without the
 * library.
 */
#include "fault_library.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace e2e {

using cfs::testing::FaultControl;

std::string whyNoFaultLibrary() {
#if defined(CFS_EMULATOR)
  return "the server runs through an emulator, which preloads no host library into it";
#elif !defined(CFS_FILE_FAULTS)
  return "the server is linked statically, so no library can be preloaded into it";
#else
  return "";
#endif
}

FaultLibrary::FaultLibrary(const cfs::testing::TempDir& dir)
    : path_(dir.write("fault-control", std::string(sizeof(FaultControl), '\0'))) {
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path_);
  // MAP_SHARED carries stores to other processes that map the file; the mapping outlasts the
  // descriptor closed next.
  void* shared = ::mmap(nullptr, sizeof(FaultControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (shared == MAP_FAILED) throw std::runtime_error("cannot map " + path_);
  control_ = static_cast<FaultControl*>(shared);
}

FaultLibrary::~FaultLibrary() {
  ::munmap(control_, sizeof(FaultControl));
}

std::vector<std::string> FaultLibrary::environment(const std::vector<std::string>& more) const {
#if defined(CFS_FILE_FAULTS)
  std::vector<std::string> entries{std::string("LD_PRELOAD=") + CFS_FILE_FAULTS,
                                   std::string(cfs::testing::kControlFileEnv) + "=" + path_};
  // AddressSanitizer wants its runtime first among the libraries and stops otherwise; the fault
  // library comes first on purpose and hands every call on to it. Other options stay.
  const char* asanOptions = std::getenv("ASAN_OPTIONS");
  // Inherited options go first, joined by a colon: detect_leaks=0 becomes
  // detect_leaks=0:verify_asan_link_order=0.
  std::string options = asanOptions == nullptr ? "" : std::string(asanOptions) + ":";
  entries.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
  entries.insert(entries.end(), more.begin(), more.end());
  return entries;
#else
  static_cast<void>(more);
  throw std::logic_error("no fault library in this build: " + whyNoFaultLibrary());
#endif
}

}  // namespace e2e
