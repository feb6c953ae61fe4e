#pragma once
// A sleeping child process whose command line names a made-up connector executable.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace cfs::testing {

inline constexpr char kFakeConnectorPath[] = "/opt/pkg/app/bin/cloudflared";

class SleepingChild {
 public:
  /// Starts /bin/sleep with `argv0` as its first argument: its command line reads
  /// "<argv0> 30 " once NULs become blanks.
  explicit SleepingChild(const char* argv0 = kFakeConnectorPath) {
    char* argv[] = {const_cast<char*>(argv0), const_cast<char*>("30"), nullptr};
    const int failed = ::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ);
    EXPECT_EQ(failed, 0) << "posix_spawn";
    if (failed != 0) pid_ = -1;
    waitForCommandLine(argv0);
  }
  ~SleepingChild() {
    stop();
    reap();
  }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  std::string pidText() const { return std::to_string(pid_); }

  /// Kills the child and waits until it is a zombie, still holding its process entry.
  void stop() {
    if (pid_ <= 0 || stopped_) return;
    ::kill(pid_, SIGKILL);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    stopped_ = true;
  }

  /// Collects the child, so that its process entry disappears.
  void reap() {
    if (pid_ <= 0) return;
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // posix_spawn may return before the child has run exec: until then its cmdline reads empty,
  // or (under an emulator) still holds the parent's arguments.
  void waitForCommandLine(const std::string& argv0) const {
    if (pid_ <= 0) return;
    const std::string path = "/proc/" + std::to_string(pid_) + "/cmdline";
    const std::string wanted = argv0 + '\0';
    for (int attempt = 0; attempt < kCommandLineAttempts; ++attempt) {
      std::ifstream in(path, std::ios::binary);
      std::string start(wanted.size(), '\0');
      in.read(start.data(), static_cast<std::streamsize>(start.size()));
      if (in && start == wanted) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the child's command line never showed " << argv0;
  }

  static constexpr int kCommandLineAttempts = 5000;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

}  // namespace cfs::testing
