#pragma once
// KEY=VALUE settings files of the package.

#include <string>
#include <string_view>
#include <unordered_map>

namespace cfs {

using Settings = std::unordered_map<std::string, std::string>;

/// Longest settings line, without its line feed.
inline constexpr std::size_t kMaxSettingsLine = 65535;

/// Reads `path` line by line into a map; empty when the file cannot be opened. Never holds the
/// whole file; stops silently at a read error or at a line longer than kMaxSettingsLine.
Settings readEnv(const std::string& path);

/// Applies one line (without its LF) to `settings`: trailing CRs removed, comments, lines
/// without "=" and invalid keys skipped, the last line for a key wins.
void applySettingsLine(std::string_view line, Settings& settings);

}  // namespace cfs
