#pragma once
// The run log's last lines, with tunnel tokens hidden before a line leaves the process.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "status/line_list.hpp"
#include "status/redact.hpp"

namespace cfs {

class TailStream;

/// The last `n` lines of the file at `path`, each redacted as `redact` does, oldest first; empty
/// when the file cannot be read. A regular file is read from its end, so cost grows with the lines
/// kept. Any other file is read forward, within the bounds of forwardTailRedacted. The lines are
/// held whole; replies take readTail instead.
LineList tailRedacted(const std::string& path, long long n);

/// Bytes read per step when a regular file is read from its end. The tests' second server binary
/// is built with a small one, so that short lines of its run log span blocks.
#ifdef CFS_TAIL_BLOCK_BYTES
inline constexpr std::size_t kTailBlockBytes = CFS_TAIL_BLOCK_BYTES;
#else
inline constexpr std::size_t kTailBlockBytes = 64 * 1024;
#endif

/// tailRedacted with its read step as a parameter, for tests and the fuzz targets, which put line
/// ends and CR LF pairs on every block boundary; `blockSize` 0 counts as 1.
LineList tailRedactedWithBlock(const std::string& path, long long n, std::size_t blockSize);

/// Bytes of kept lines, as they are in the file, that a reply holds in memory at most; a longer
/// tail is read again from the open file as the reply is sent.
inline constexpr std::size_t kMostHeldTailBytes = 64 * 1024;

/// Reads of a tail at most, when the file changes under them: a line that spans two reads of
/// the file is read once more whole and compared, and when it differs, it may have been put
/// together from two versions of the file, and the tail is read again. When the last read
/// still finds such a line, the lines after it are the tail.
inline constexpr int kTailReads = 3;

/// The last lines of a run log as a reply takes them: held, when their bytes are few, or else
/// where they lie in the still open file, to be read again as the reply is sent.
struct Tail {
  LineList lines;                      ///< the lines, redacted, when they are held
  std::shared_ptr<TailStream> stream;  ///< else the lines to read again; null when held
  /// For a stream: the watched text of the read stands in the lines once they are redacted.
  bool watchedSeen = false;
};

/// The last `n` lines of the file at `path` for a reply. `watched`, when not empty, is a text
/// the caller looks for in the redacted lines: for a stream it is looked for here, where the
/// first read sees it or not (Tail::watchedSeen); held lines the caller searches itself.
Tail readTail(const std::string& path, long long n, std::string_view watched = {});

/// readTail with the read step and the bytes held at most as parameters, for tests.
Tail readTailWithBlock(const std::string& path, long long n, std::string_view watched,
                       std::size_t blockSize, std::size_t mostHeld);

}  // namespace cfs
