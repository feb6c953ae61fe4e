#pragma once
// The connector's pid file and its entry in the process table.

#include <string>
#include <string_view>

namespace cfs {

/// The pid file's content, white space trimmed from both ends; empty when it cannot be read.
std::string readPid(const std::string& path);

/// True when "/proc/<pid>" exists and its command line (NULs read as blanks) contains
/// `binPath`. False for an empty pid, and for a pid that holds "/" or NUL or is "." or "..".
bool pidRunning(std::string_view pid, std::string_view binPath);

}  // namespace cfs
