#pragma once
// The last lines of a run log that has no size to go by (a pipe, a character device, a file
// under /proc), read forward from where it stands, within bounds: a log that never ends (a
// link to /dev/zero) costs a bounded read and bounded memory.

#include <cstddef>

#include "status/line_list.hpp"

namespace cfs {

/// Most bytes of such a log that are read; the tail is that of what was read.
inline constexpr std::size_t kMostForwardBytes = std::size_t{64} << 20;

/// Most bytes of one redacted line that are kept; the rest of a longer line is dropped.
inline constexpr std::size_t kMostForwardLineBytes = 64 * 1024;

/// The bounds of a forward read.
struct ForwardBounds {
  std::size_t mostBytes = kMostForwardBytes;
  std::size_t mostLineBytes = kMostForwardLineBytes;
};

/// The last `n` lines of what `fd` gives, each redacted as `redact` does, oldest first; empty
/// when a read fails. Lines split as in the whole-file rules (CR LF is a line end, a final
/// empty piece is no line). Each line is redacted as its bytes arrive, before anything is cut:
/// a line longer than `mostLineBytes` keeps the first that many bytes of its redacted form; of
/// a line that the read bound cuts, the bytes that later ones could still have changed are
/// dropped, so that no start of a token shows.
LineList forwardTailRedacted(int fd, long long n, const ForwardBounds& bounds = {});

}  // namespace cfs
