#pragma once
// The fault library (support/file_faults.cpp) preloaded into the server: whether this build can
// do that, the environment that does it, and the control block through which a test steers it.

#include <string>
#include <vector>

#include "support/fault_control.hpp"
#include "support/temp_dir.hpp"

namespace e2e {

/// Why the server of this build cannot load the fault library; empty when it can.
std::string whyNoFaultLibrary();

/// A control block in a file of `dir`, shared with every server started with environment().
class FaultLibrary {
 public:
  explicit FaultLibrary(const cfs::testing::TempDir& dir);
  ~FaultLibrary();
  FaultLibrary(const FaultLibrary&) = delete;
  FaultLibrary& operator=(const FaultLibrary&) = delete;

  /// Environment entries for e2e::Server that preload the library with this control block,
  /// followed by `more` (the hold settings of fault_control.hpp).
  std::vector<std::string> environment(const std::vector<std::string>& more = {}) const;
  cfs::testing::FaultControl& control() { return *control_; }

 private:
  std::string path_;
  cfs::testing::FaultControl* control_ = nullptr;
};

}  // namespace e2e
