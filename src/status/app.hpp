#pragma once
// The settings record fixed at start-up.

#include <string>

namespace cfs {

/// Where the connector lives; built once from the command line and only read afterwards.
struct App {
  std::string pkgDir;   ///< package directory, exactly as given
  std::string runLog;   ///< connector run log; empty when not given
  std::string version;  ///< version text handed over by the package; may hold several lines
  std::string binPath;  ///< connector executable
  std::string pidPath;  ///< connector pid file
};

}  // namespace cfs
