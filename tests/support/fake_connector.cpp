#include "support/fake_connector.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cfs::testing {

namespace {

/// True when the command line of process `pid` starts with the argument `argv0`.
bool commandLineStartsWith(pid_t pid, const std::string& argv0) {
  const std::string wanted = argv0 + '\0';
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string start(wanted.size(), '\0');
  in.read(start.data(), static_cast<std::streamsize>(start.size()));
  return in && start == wanted;
}

}  // namespace

FakeConnector::FakeConnector(const std::string& binPath) {
  std::string argv0 = binPath, seconds = "60";
  char* argv[] = {argv0.data(), seconds.data(), nullptr};
  const int failed = ::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ);
  if (failed != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start /bin/sleep");
  }
  // posix_spawn may return before the child has run exec: until then its command line is
  // empty, or (under an emulator) still the parent's.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!commandLineStartsWith(pid_, binPath)) {
    if (std::chrono::steady_clock::now() > deadline) {
      reap();
      throw std::runtime_error("the stand-in's command line never showed " + binPath);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void FakeConnector::kill() {
  if (pid_ <= 0 || killed_) return;
  ::kill(pid_, SIGKILL);
  // WNOWAIT leaves the ended process uncollected, a zombie that keeps its entry.
  siginfo_t info{};
  ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  killed_ = true;
}

void FakeConnector::reap() {
  if (pid_ <= 0) return;
  kill();
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace cfs::testing
