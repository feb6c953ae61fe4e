#pragma once
// The kept lines of a long tail, read again from the open file as a reply is sent instead of
// held in memory: block by block, each block checked against the fingerprint it had when the
// tail was first read, and redacted as it goes.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_read.hpp"
#include "status/block_memory.hpp"
#include "status/line_redactor.hpp"

namespace cfs {

/// Where the kept lines of a tail lie in its file, as the first read found them.
struct TailPlan {
  off_t start = 0;  ///< where the first kept line starts
  off_t end = 0;    ///< the end of the file when it was read, and of the last kept line
  std::size_t blockSize = 0;
  /// Fingerprints of the blocks read, newest first: block i is the bytes
  /// [max(0, end - (i + 1) * blockSize), end - i * blockSize).
  std::vector<std::uint64_t> fingerprints;
  std::size_t lines = 0;             ///< kept lines
  std::uint64_t leastBodyBytes = 0;  ///< the kept lines redacted, each with a line feed, at least
  /// The watched text of the read (readTail) stands in the kept lines as they are in the file;
  /// redaction may still hide it.
  bool mayHoldWatched = false;
  /// The last kept line has no line feed and ends in a token's start: the file may still grow
  /// into a token there, so the line is redacted as if it did (endsInTokenStart).
  bool completeLastLine = false;
};

class TailStream {
 public:
  TailStream(UniqueFd file, TailPlan plan) noexcept;

  /// What next() did.
  enum class Step {
    Piece,    ///< appended bytes of the present line, which goes on
    LineEnd,  ///< the present line ended: its redaction is complete, its end not written
    End,      ///< there are no more lines
    Changed,  ///< the file no longer holds the bytes first read there, or a read failed
  };

  /// Appends to `out` the redaction of at most `most` (at least 1) more bytes of the present
  /// line as they are in the file, and up to kMostHeldBytes + kMostRedactionGrowth bytes more
  /// that redaction held back or adds. Each block is read whole before any of it is used, and
  /// compared with its fingerprint; once a block differs, every call returns Changed.
  Step next(std::string& out, std::size_t most);

  /// True once every line was given, and next() gives End.
  bool ended() const noexcept { return !changed_ && pos_ >= plan_.end && !lineOpen_ && !crHeld_; }

  /// Ends one batch of a reply: the block in memory goes back, and what is left of it is read
  /// and checked again when the next batch needs it. A reply that waits for its client then
  /// holds no block.
  void pause() noexcept;

  /// Starts again at the first kept line.
  void rewind() noexcept;

  /// Whether `text` stands in the kept lines once they are redacted: one pass over them, which
  /// ends where it first finds it. Changed when the file changed meanwhile.
  Step findRedacted(std::string_view text, bool& found);

  const TailPlan& plan() const noexcept { return plan_; }

 private:
  /// Reads and checks the block that holds pos_; false when the file changed.
  bool load();
  void release() noexcept;
  std::size_t blockOf(off_t offset) const noexcept;
  off_t blockStart(std::size_t block) const noexcept;
  off_t blockEnd(std::size_t block) const noexcept;
  Step fail() noexcept;

  UniqueFd file_;
  TailPlan plan_;
  LineRedactor redactor_;
  off_t pos_ = 0;          ///< the next byte of the file to take
  bool lineOpen_ = false;  ///< bytes of the present line were taken
  bool crHeld_ = false;    ///< a CR that ended a piece: dropped if an LF follows
  bool changed_ = false;
  BlockMemory block_;     ///< the block in memory during a batch
  off_t loadedFrom_ = 0;  ///< the file offsets it holds
  off_t loadedTo_ = 0;
  /// After a pause inside a block: where the rest of it starts, and its fingerprint.
  off_t restFrom_ = -1;
  std::uint64_t restFingerprint_ = 0;
};

/// What redaction may add to a line at most: "--token" becomes "--token <redacted>".
inline constexpr std::size_t kMostRedactionGrowth = 11;

}  // namespace cfs
