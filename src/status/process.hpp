#pragma once
// The connector's pid file and its entry in the process table.

#include <cstddef>
#include <string>
#include <string_view>

namespace cfs {

/// Most bytes of the pid file that are read: a process id takes a few, and a file that never
/// ends (a link to /dev/zero) must not be read until memory runs out.
inline constexpr std::size_t kMostPidFileBytes = 4096;

/// The pid file as read.
struct PidFile {
  std::string text;     ///< its first kMostPidFileBytes, white space trimmed from both ends
  bool runsOn = false;  ///< the file went on past the bound, directly after the text's last byte
};

/// The pid file's text; empty when it cannot be opened, what came before a read error when one
/// cuts the read short.
PidFile readPidFile(const std::string& path);

/// readPidFile's text alone.
std::string readPid(const std::string& path);

/// True when "/proc/<pid>" exists and its command line (NULs read as blanks) contains
/// `binPath`. False for an empty pid, and for a pid that holds "/" or NUL or is "." or "..".
bool pidRunning(std::string_view pid, std::string_view binPath);

}  // namespace cfs
