#pragma once
// The first read of a long tail: from the end of the file backwards, one block at a time, to
// find where the kept lines start and to take each block's fingerprint, holding no line.

#include <sys/types.h>

#include <cstddef>
#include <string_view>

#include "status/tail_stream.hpp"

namespace cfs {

enum class ScanResult {
  Complete,  ///< the plan is made
  Changed,   ///< a line that spans blocks differs when read again whole: read the tail again
  Shrunk,    ///< the file ended before its reported size
  Failed,    ///< a read failed
};

/// Plans the last `n` lines of the regular file `fd` of `size` bytes, read in blocks of
/// `blockSize` from its end. Every line that spans blocks, up to kMostCheckedLineBytes long, is
/// read once more in one piece and compared with the blocks it was put together from. On the
/// `lastRead`, such a line that differs is not Changed: the kept lines are those after it.
/// `watched`, when not empty, is looked for in the blocks as they are (TailPlan::mayHoldWatched).
/// `lastLineMayGrow`: a last line without a line feed that ends in a token's start is to be
/// redacted as a token (TailPlan::completeLastLine).
ScanResult scanTail(int fd, off_t size, long long n, std::size_t blockSize,
                    std::string_view watched, bool lastRead, bool lastLineMayGrow, TailPlan& plan);

/// A line that spans blocks is read again whole, to be compared, up to this length; a longer one
/// is checked only block by block, when the reply reads its blocks again.
inline constexpr std::size_t kMostCheckedLineBytes = 1 << 20;

}  // namespace cfs
