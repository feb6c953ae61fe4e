#include "status/tail_scan.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status/block_memory.hpp"
#include "status/block_read.hpp"
#include "status/fingerprint.hpp"
#include "status/redact.hpp"

namespace cfs {
namespace {

/// Redaction leaves at least this many bytes of a line longer than it: a token becomes
/// "<token-redacted>", a cut line ends in "--token <redacted>", and other bytes stay.
constexpr off_t kLeastRedactedLine = 16;

enum class Check { Same, Differs, Failed };

/// The scan's state between blocks: where the blocks lie, and the line that goes on into the
/// blocks not read yet.
class Scan {
 public:
  Scan(int fd, off_t size, std::size_t blockSize, TailPlan& plan) noexcept
      : fd_(fd), size_(size), blockSize_(blockSize), plan_(plan), openEnd_(size) {}

  off_t blockStart(std::size_t block) const noexcept {
    return std::max<off_t>(0, blockEnd(block) - static_cast<off_t>(blockSize_));
  }
  off_t blockEnd(std::size_t block) const noexcept {
    return size_ - static_cast<off_t>(block * blockSize_);
  }

  /// The line after the line feed at `lineFeed` in `block`, or the first line of the file when
  /// `lineFeed` is -1, is complete: it ends at openEnd_. `bytes` are those of `block`. When the
  /// line with the line feeds around it lies in more than one block, it is read once more in one
  /// piece, and its piece in each block is compared with what that block held.
  Check checkLine(off_t lineFeed, std::size_t block, std::string_view bytes) const {
    // A last line without a line feed is checked whatever blocks it lies in: the file must
    // still end after it, or the line is still being written and may be a token cut short.
    const bool last = openEnd_ == size_;
    if (openEndBlock_ == block && !last) return Check::Same;
    const off_t from = std::max<off_t>(lineFeed, 0);
    const off_t to = boundEnd();
    const auto length = static_cast<std::size_t>(to - from);
    if (length > kMostCheckedLineBytes) {
      // Too long to read again whole: only the end of the file is looked at.
      if (!last) return Check::Same;
      char after = 0;
      std::size_t got = 0;
      switch (preadSettled(fd_, &after, 1, size_, got)) {
        case SettledRead::Read:
          return got == 0 ? Check::Same : Check::Differs;
        case SettledRead::Written:
          return Check::Differs;
        case SettledRead::Failed:
          return Check::Failed;
      }
    }
    // One byte more for a last line, which must not be there.
    const std::unique_ptr<char[]> again(new char[length + 1]);
    std::size_t got = 0;
    switch (preadSettled(fd_, again.get(), length + (last ? 1 : 0), from, got)) {
      case SettledRead::Read:
        break;
      case SettledRead::Written:
        return Check::Differs;
      case SettledRead::Failed:
        return Check::Failed;
    }
    if (got != length) return Check::Differs;
    for (std::size_t b = block + 1; b-- > openEndBlock_;) {
      const off_t pieceFrom = std::max(from, blockStart(b));
      const off_t pieceTo = std::min(to, blockEnd(b));
      std::uint64_t expected = plan_.fingerprints[b];
      if (b == block) {
        expected = fingerprintOf(bytes.substr(static_cast<std::size_t>(pieceFrom - blockStart(b)),
                                              static_cast<std::size_t>(pieceTo - pieceFrom)));
      } else if (b == openEndBlock_) {
        expected = openEndPiece_;
      }
      const std::string_view piece(again.get() + (pieceFrom - from),
                                   static_cast<std::size_t>(pieceTo - pieceFrom));
      if (fingerprintOf(piece) != expected) return Check::Differs;
    }
    return Check::Same;
  }

  /// A line ends at the line feed at `end` of `block`: the open line from now on.
  void openLineEndingAt(off_t end, std::size_t block) noexcept {
    openEnd_ = end;
    openEndBlock_ = block;
  }

  /// After `block` (its bytes `bytes`) was scanned: the fingerprint of the open line's piece in
  /// it, its line feed included, when the open line ends in it.
  void blockDone(std::size_t block, std::string_view bytes) noexcept {
    if (openEndBlock_ != block) return;
    const auto piece = static_cast<std::size_t>(boundEnd() - blockStart(block));
    openEndPiece_ =
        piece == bytes.size() ? plan_.fingerprints[block] : fingerprintOf(bytes.substr(0, piece));
  }

  off_t openEnd() const noexcept { return openEnd_; }

 private:
  /// The end of the open line with its line feed, or the end of the file.
  off_t boundEnd() const noexcept { return openEnd_ < size_ ? openEnd_ + 1 : size_; }

 public:
 private:
  int fd_;
  off_t size_;
  std::size_t blockSize_;
  TailPlan& plan_;
  off_t openEnd_;                   ///< where the line that goes on backwards ends
  std::size_t openEndBlock_ = 0;    ///< the block its end lies in
  std::uint64_t openEndPiece_ = 0;  ///< the fingerprint of its piece in that block
};

/// Looks for a text in the blocks as they come, newest first, across their edges too.
class RawSearch {
 public:
  explicit RawSearch(std::string_view text) : text_(text) {}

  /// Looks in the block at `offset` holding `bytes`; remembers the newest place found.
  void look(off_t offset, std::string_view bytes) {
    if (text_.empty()) return;
    for (std::size_t at = 0; (at = find(bytes, at)) != std::string_view::npos; ++at) {
      newest_ = std::max(newest_, offset + static_cast<off_t>(at));
    }
    // Across the edge to the newer block: the end of this one before the start of that one.
    const std::size_t keep = text_.size() - 1;
    const std::size_t tail = std::min(bytes.size(), keep);
    std::string edge(bytes.substr(bytes.size() - tail));
    edge += after_;
    if (const std::size_t at = find(edge, 0); at != std::string::npos) {
      newest_ = std::max(newest_, offset + static_cast<off_t>(bytes.size() - tail + at));
    }
    after_.insert(0, bytes.substr(0, std::min(bytes.size(), keep)));
    after_.resize(std::min(after_.size(), keep));
  }

  /// Whether the text was found at or after `start`.
  bool foundFrom(off_t start) const noexcept { return !text_.empty() && newest_ >= start; }

 private:
  /// Where the text next starts in `bytes` at or after `from`: memchr finds its first byte, so
  /// that a block is searched at about the cost of reading it.
  std::size_t find(std::string_view bytes, std::size_t from) const noexcept {
    while (from + text_.size() <= bytes.size()) {
      const void* hit =
          std::memchr(bytes.data() + from, text_.front(), bytes.size() - text_.size() + 1 - from);
      if (hit == nullptr) break;
      from = static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data());
      if (bytes.substr(from, text_.size()) == text_) return from;
      ++from;
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  std::string after_;  ///< the first bytes after the block looked at last
  off_t newest_ = -1;
};

}  // namespace

/// Whether the file ends in a line without a line feed that ends in a token's start.
ScanResult lastLineEndsInTokenStart(int fd, off_t size, bool& ends) {
  char last[64];
  const auto tail = static_cast<std::size_t>(std::min<off_t>(size, sizeof last));
  switch (preadFully(fd, last, tail, size - static_cast<off_t>(tail))) {
    case BlockRead::Complete:
      break;
    case BlockRead::Shrunk:
      return ScanResult::Shrunk;
    case BlockRead::Failed:
      return ScanResult::Failed;
  }
  std::string_view line(last, tail);
  line = line.substr(line.rfind('\n') + 1);
  ends = tail > 0 && last[tail - 1] != '\n' && endsInTokenStart(line);
  return ScanResult::Complete;
}

ScanResult scanTail(int fd, off_t size, long long n, std::size_t blockSize,
                    std::string_view watched, bool lastRead, bool lastLineMayGrow, TailPlan& plan) {
  plan = TailPlan{};
  plan.end = size;
  plan.blockSize = blockSize;
  if (lastLineMayGrow) {
    const ScanResult read = lastLineEndsInTokenStart(fd, size, plan.completeLastLine);
    if (read != ScanResult::Complete) return read;
  }
  Scan scan(fd, size, blockSize, plan);
  RawSearch search(watched);
  BlockMemory memory(blockSize, true);
  long long lines = 0;
  // Ends the plan with the kept lines starting at `start`.
  const auto done = [&](off_t start) {
    plan.start = start;
    plan.lines = static_cast<std::size_t>(lines);
    plan.mayHoldWatched = search.foundFrom(start);
    return ScanResult::Complete;
  };
  // Counts the complete line [start, scan.openEnd()) and says whether it is the last one kept.
  const auto count = [&](off_t start) {
    ++lines;
    plan.leastBodyBytes += static_cast<std::uint64_t>(
        std::max<off_t>(1, std::min(scan.openEnd() - start, kLeastRedactedLine)));
    return lines >= n;
  };
  for (std::size_t block = 0;; ++block) {
    const off_t from = scan.blockStart(block);
    const auto want = static_cast<std::size_t>(scan.blockEnd(block) - from);
    if (want == 0) break;
    switch (preadFully(fd, memory.get(), want, from)) {
      case BlockRead::Complete:
        break;
      case BlockRead::Shrunk:
        return ScanResult::Shrunk;
      case BlockRead::Failed:
        return ScanResult::Failed;
    }
    const std::string_view bytes(memory.get(), want);
    // A line that reads differently a second time may be put together from two versions of the
    // file: read again, or on the last read, keep only the lines after it. Nothing to return
    // while the line checks out.
    const auto checked = [&](off_t lineFeed) -> std::optional<ScanResult> {
      switch (scan.checkLine(lineFeed, block, bytes)) {
        case Check::Same:
          return std::nullopt;
        case Check::Differs:
          if (!lastRead) return ScanResult::Changed;
          return done(std::min(scan.openEnd() + 1, size));
        case Check::Failed:
          break;
      }
      return ScanResult::Failed;
    };
    plan.fingerprints.push_back(fingerprintOf(bytes));
    search.look(from, bytes);
    std::size_t scanEnd = want;
    while (scanEnd > 0) {
      const void* lf = ::memrchr(bytes.data(), '\n', scanEnd);
      if (lf == nullptr) break;
      scanEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
      const off_t at = from + static_cast<off_t>(scanEnd);
      // The piece after a final line feed is no line.
      if (at + 1 != size) {
        if (const std::optional<ScanResult> end = checked(at)) return *end;
        if (count(at + 1)) return done(at + 1);
      }
      scan.openLineEndingAt(at, block);
    }
    scan.blockDone(block, bytes);
    if (from == 0) {
      // The first line of the file.
      if (const std::optional<ScanResult> end = checked(-1)) return *end;
      count(0);
      return done(0);
    }
  }
  return done(0);
}

}  // namespace cfs
