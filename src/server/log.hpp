#pragma once
// The HTTP layer's own log lines on standard error.

#include <string_view>

namespace cfs::server {

/// Writes "YYYY/MM/DD HH:MM:SS " in local time, `message` and a line feed to standard error,
/// in one write.
void logLine(std::string_view message);

}  // namespace cfs::server
