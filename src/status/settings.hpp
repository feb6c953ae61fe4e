#pragma once
// KEY=VALUE settings files of the package.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cfs {

using Settings = std::unordered_map<std::string, std::string>;

/// Longest settings line, without its line feed.
inline constexpr std::size_t kMaxSettingsLine = 65535;

/// Most bytes of a settings file that are read: far more than any package writes, and a bound
/// for a file that never ends.
inline constexpr std::size_t kMostSettingsBytes = std::size_t{64} << 20;

/// Reads `path` line by line into a map; empty when the file cannot be opened. Never holds the
/// whole file; stops silently at a read error, at a line longer than kMaxSettingsLine, or after
/// kMostSettingsBytes, where a line that the bound cuts is not taken.
Settings readEnv(const std::string& path);

/// readEnv keeping only the entries whose key is one of `keys`: what it holds does not grow
/// with the file.
Settings readEnvKeys(const std::string& path, std::span<const std::string_view> keys);

/// readEnv with its read bound as a parameter, for tests.
Settings readEnvWithin(const std::string& path, std::size_t mostBytes);

/// Applies one line (without its LF) to `settings`: trailing CRs removed, comments, lines
/// without "=" and invalid keys skipped, the last line for a key wins.
void applySettingsLine(std::string_view line, Settings& settings);

}  // namespace cfs
