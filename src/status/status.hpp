#pragma once
// One snapshot of the connector's state, built afresh for every request.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "status/app.hpp"
#include "status/line_list.hpp"
#include "status/tail_stream.hpp"

namespace cfs {

struct Status {
  std::string Now;                 ///< local time, "YYYY-MM-DD HH:MM:SS"
  std::string Version;             ///< the whole version text
  bool Configured = false;         ///< a tunnel token is set
  bool Running = false;            ///< the pid names a live connector process
  std::string PID;                 ///< trimmed pid file content, each line redacted
  std::string Detail;              ///< one of three fixed texts
  std::string CloudflaredVersion;  ///< first line of the version text
  bool Registered = false;         ///< the recent log holds "Registered tunnel connection"
  std::string Metrics;             ///< "host:port" of the metrics server; empty when switched off
  LineList LastLog;                ///< last 220 run-log lines, redacted
  /// In place of LastLog, when those lines are too long to hold: the lines in the open run log,
  /// read again as the reply is sent; null when LastLog holds them. Copies share it.
  std::shared_ptr<TailStream> LastLogStream;
};

/// Lines of the run log that a snapshot keeps.
inline constexpr long long kStatusLogLines = 220;

/// Reads the settings files, the pid file, the process table and the run log; never fails.
Status status(const App& app);

/// The trimmed text up to its first line feed (a CR before it stays).
std::string_view firstLine(std::string_view text) noexcept;

/// Local wall-clock time as "YYYY-MM-DD HH:MM:SS".
std::string localNow();

}  // namespace cfs
