#pragma once
// A package laid out as the server expects it, in a scratch directory.

#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace e2e {

/// A package directory: settings, shared secrets, pid file and run log; nothing is written.
struct Package {
  cfs::testing::TempDir dir;
  std::string pkg = dir.path() + "/pkg";
  std::string env = pkg + "/app/.env";
  std::string secrets = dir.path() + "/config/secrets.env";
  std::string pid = pkg + "/app/cache/cloudflared.pid";
  std::string bin = pkg + "/app/bin/cloudflared";
  std::string log = dir.path() + "/run.log";

  /// The flags that serve this package and its run log.
  std::vector<std::string> args() const { return {"-pkg", pkg, "-log", log}; }
};

}  // namespace e2e
