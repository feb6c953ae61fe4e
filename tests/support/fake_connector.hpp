#pragma once
// A stand-in connector: /bin/sleep started with a connector's executable path as its first
// argument, so that its command line reads "<binPath> 60 " once NULs become blanks.

#include <sys/types.h>

#include <string>

namespace cfs::testing {

/// A made-up executable path that no real program on the test host has.
inline constexpr char kFakeConnectorPath[] = "/opt/pkg/app/bin/cloudflared";

class FakeConnector {
 public:
  /// Starts the process and waits until its command line shows `binPath`; throws when it
  /// cannot be started or never shows it.
  explicit FakeConnector(const std::string& binPath = kFakeConnectorPath);
  /// Kills and collects the process.
  ~FakeConnector() { reap(); }
  FakeConnector(const FakeConnector&) = delete;
  FakeConnector& operator=(const FakeConnector&) = delete;

  pid_t pid() const { return pid_; }
  std::string pidText() const { return std::to_string(pid_); }

  /// Kills the process and waits until it has ended without collecting it: its entry stays,
  /// with an empty command line, until reap().
  void kill();
  /// Kills the process if it still runs and collects it, so that its entry disappears.
  void reap();

 private:
  pid_t pid_ = -1;
  bool killed_ = false;
};

}  // namespace cfs::testing
