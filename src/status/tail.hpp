#pragma once
// The run log's last lines, with tunnel tokens hidden before a line leaves the process.

#include <cstddef>
#include <string>

#include "status/line_list.hpp"
#include "status/redact.hpp"

namespace cfs {

/// The last `n` lines of the file at `path`, each redacted as `redact` does, oldest first; empty
/// when the file cannot be read. A regular file is read from its end, so cost grows with the lines
/// kept. Any other file is read forward, within the bounds of forwardTailRedacted.
LineList tailRedacted(const std::string& path, long long n);

/// Bytes read per step when a regular file is read from its end.
inline constexpr std::size_t kTailBlockBytes = 64 * 1024;

/// tailRedacted with its read step as a parameter, for tests and the fuzz targets, which put line
/// ends and CR LF pairs on every block boundary; `blockSize` 0 counts as 1.
LineList tailRedactedWithBlock(const std::string& path, long long n, std::size_t blockSize);

}  // namespace cfs
