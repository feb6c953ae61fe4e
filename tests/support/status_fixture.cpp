/*
 * Fills a Status with fixed values and returns it by value, so a test can change its own copy.
 */
#include "support/status_fixture.hpp"

namespace cfs::testing {

Status runningStatus() {
  Status status;
  status.Now = "2025-01-02 03:04:05";
  status.Version = "2024.8.2\nbuilt+1";
  status.Configured = true;
  status.Running = true;
  status.PID = "812";
  status.Detail = "Cloudflare Tunnel 运行中";
  status.CloudflaredVersion = "2024.8.2";
  status.Registered = true;
  status.Metrics = "127.0.0.1:20002";
  // The quotes here, like the line feed in Version, must be escaped in JSON.
  status.LastLog = {"Registered tunnel connection", "a \"b\"", "run --token <redacted>"};
  return status;
}

}  // namespace cfs::testing
