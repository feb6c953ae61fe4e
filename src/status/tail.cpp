#include "status/tail.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_read.hpp"
#include "status/block_memory.hpp"
#include "status/block_read.hpp"
#include "status/forward_tail.hpp"
#include "status/redact.hpp"
#include "status/tail_scan.hpp"
#include "status/tail_stream.hpp"

namespace cfs {
namespace {

enum class SuffixRead {
  Complete,  ///< the suffix is read
  Large,     ///< its bytes are more than a reply holds: the tail is to be streamed
  Shrunk,
  Failed
};

// Pieces between LF bytes, one CR dropped before each LF: the same as turning every CR LF
// pair into LF in one pass, since two CR LF pairs never overlap. A final empty piece is not
// a line.
std::vector<std::string_view> lastLineViews(std::string_view content, long long n) {
  std::vector<std::string_view> pieces;
  if (n <= 0) return pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = content.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::size_t end = lf;
    if (end > start && content[end - 1] == '\r') --end;
    pieces.push_back(content.substr(start, end - start));
    start = lf + 1;
  }
  if (start < content.size()) pieces.push_back(content.substr(start));
  const auto keep =
      static_cast<std::size_t>(std::min<long long>(n, static_cast<long long>(pieces.size())));
  pieces.erase(pieces.begin(), pieces.end() - static_cast<std::ptrdiff_t>(keep));
  return pieces;
}

LineList redactAll(const std::vector<std::string_view>& lines) {
  LineList redacted;
  std::size_t bytes = 0;
  for (const std::string_view line : lines) bytes += line.size();
  redacted.reserve(bytes + lines.size() * kMostRedactionGrowth, lines.size());
  for (const std::string_view line : lines) {
    redacted.appendWritten([line](std::string& text) { appendRedacted(text, line); });
  }
  return redacted;
}

// From the start, within the bounds of a file that has no size to go by.
LineList readForwardRedacted(int fd, long long n) {
  if (::lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) return {};
  return forwardTailRedacted(fd, n);
}

// A regular file whose size says nothing (a /proc entry, a log truncated this moment, one that
// shrank under the read) is read forward, in steps. A file rewritten while the steps go on would
// give lines put together from its versions, so the read counts only when it held what the file
// held at one moment: no write in progress when it began, and none begun since (see
// preadSettled). When no read of kTailReads is such, nothing checked out, and the list is empty.
LineList readRegularForwardRedacted(int fd, long long n, bool lastLineMayGrow) {
  for (int read = 0; read < kTailReads; ++read) {
    const WriteStamp before = writeStampOf(fd);
    waitForWriteInProgress(fd);
    std::string content;
    if (::lseek(fd, 0, SEEK_SET) != 0 || !readToEnd(fd, content)) return {};
    if (writeStampOf(fd) != before) continue;
    std::vector<std::string_view> lines = lastLineViews(content, n);
    // A last line without LF that ends in a token's start is redacted as a token (see
    // endsInTokenStart): the file may be being written there.
    std::string completed;
    if (lastLineMayGrow && !lines.empty() && content.back() != '\n' &&
        endsInTokenStart(lines.back())) {
      completed = std::string(lines.back()) + std::string(kTokenCompletion);
      lines.back() = completed;
    }
    return redactAll(lines);
  }
  return {};
}

// The blocks that hold the bytes after the (n + 1)-th line feed from the end, or the whole
// file when it holds fewer, oldest first: every line of that suffix lies whole in them.
struct Block {
  BlockMemory bytes;
  off_t offset;  ///< where it lies in the file
  std::size_t size;
  std::size_t firstLineFeed;  ///< where its line feeds begin in Suffix::lineFeeds
  std::size_t lineFeedCount;  ///< how many of the suffix's line feeds lie in it
};

struct Suffix {
  std::vector<Block> blocks;
  /// Where the line feeds of the suffix lie in their blocks, from the end of the file
  /// backwards: one list for all blocks, so that it is allocated once for a request.
  std::vector<std::size_t> lineFeeds;
  std::size_t keepFrom = 0;  ///< where the suffix starts in the oldest block

  /// The offsets of `block`'s line feeds in it, last first.
  std::span<const std::size_t> lineFeedsOf(const Block& block) const noexcept {
    return std::span<const std::size_t>(lineFeeds).subspan(block.firstLineFeed,
                                                           block.lineFeedCount);
  }
};

/// Line feeds a suffix makes room for at once; a longer tail grows its list as it reads.
constexpr long long kMostLineFeedsAtOnce = 4096;

// Reads backwards from `size` until n + 1 LF bytes are seen or the file starts, or until the
// suffix holds more than `mostHeld` bytes. Blocks are not zero-filled first.
SuffixRead readSuffix(int fd, off_t size, long long n, std::size_t blockSize, std::size_t mostHeld,
                      Suffix& suffix) {
  std::vector<Block>& blocks = suffix.blocks;  // newest first while reading
  suffix.lineFeeds.reserve(static_cast<std::size_t>(std::min(n, kMostLineFeedsAtOnce)));
  long long lineFeeds = 0;
  off_t position = size;
  while (position > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<off_t>(position, static_cast<off_t>(blockSize)));
    position -= static_cast<off_t>(want);
    BlockMemory block(blockSize, blocks.empty());
    switch (preadFully(fd, block.get(), want, position)) {
      case BlockRead::Complete:
        break;
      case BlockRead::Shrunk:
        return SuffixRead::Shrunk;
      case BlockRead::Failed:
        return SuffixRead::Failed;
    }
    bool enough = false;
    const std::size_t firstLineFeed = suffix.lineFeeds.size();
    std::size_t scanEnd = want;
    while (scanEnd > 0) {
      const void* lf = ::memrchr(block.get(), '\n', scanEnd);
      if (lf == nullptr) break;
      scanEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - block.get());
      if (++lineFeeds > n) {
        suffix.keepFrom = scanEnd + 1;
        enough = true;
        break;
      }
      suffix.lineFeeds.push_back(scanEnd);
    }
    blocks.push_back(
        {std::move(block), position, want, firstLineFeed, suffix.lineFeeds.size() - firstLineFeed});
    const off_t suffixStart = position + static_cast<off_t>(enough ? suffix.keepFrom : 0);
    if (static_cast<std::uint64_t>(size - suffixStart) > mostHeld) return SuffixRead::Large;
    if (enough) break;
  }
  std::reverse(blocks.begin(), blocks.end());
  return SuffixRead::Complete;
}

// Where the texts that redaction changes lie in a block, found by one search over the whole
// block for each instead of one over every line: a line that holds neither is kept as it is.
class RedactionSigns {
 public:
  /// Looks at `text` from `from` on.
  RedactionSigns(std::string_view text, std::size_t from) noexcept : text_(text) {
    for (std::size_t i = 0; i < kRedactionSigns.size(); ++i) next_[i] = find(i, from);
  }

  /// True when one of the texts starts in text[begin, end); asked for ranges in text order.
  bool within(std::size_t begin, std::size_t end) noexcept {
    bool found = false;
    for (std::size_t i = 0; i < kRedactionSigns.size(); ++i) {
      if (next_[i] < begin) next_[i] = find(i, begin);
      found = found || next_[i] < end;
    }
    return found;
  }

 private:
  std::size_t find(std::size_t sign, std::size_t from) const noexcept {
    return std::min(findRedactionSign(text_, sign, from), text_.size());
  }

  std::string_view text_;
  std::array<std::size_t, kRedactionSigns.size()> next_{};
};

/// Whether a line put together from two reads still stands at `start` in the file: read once
/// more in one piece, with the line feed before it (but at the start of the file) and the one
/// after it, or for a last line without one, the end of the file right after it. A file that
/// goes on after such a line is being written: the line may be a token cut short.
enum class Recheck { Same, Differs, Failed };
Recheck stillInFile(int fd, off_t start, std::string_view line, bool lineFeedAfter,
                    std::string& again) {
  const std::size_t before = start > 0 ? 1 : 0;
  const std::size_t expected = before + line.size() + (lineFeedAfter ? 1 : 0);
  // One byte more for a last line, which must not be there.
  again.resize(expected + (lineFeedAfter ? 0 : 1));
  std::size_t got = 0;
  const off_t from = start - static_cast<off_t>(before);
  switch (preadSettled(fd, again.data(), again.size(), from, got)) {
    case SettledRead::Read:
      break;
    case SettledRead::Written:
      return Recheck::Differs;
    case SettledRead::Failed:
      return Recheck::Failed;
  }
  if (got != expected) return Recheck::Differs;
  const std::string_view read(again.data(), got);
  const bool same = (before == 0 || read.front() == '\n') &&
                    (!lineFeedAfter || read.back() == '\n') &&
                    read.substr(before, line.size()) == line;
  return same ? Recheck::Same : Recheck::Differs;
}

enum class LinesRead { Complete, Changed, Failed };

// The lines of the suffix, redacted, oldest first, into `lines`. A line whose bytes, or the
// line feeds around them, come from more than one block is read once more in one piece: when
// the file changed between the reads of its blocks, it may be put together from two versions
// of the file, and a token cut in two would pass redaction unseen. Such a line makes the read
// Changed, or on the `lastRead` drops itself and every line before it. A line that runs across
// blocks is put together first; a CR at the end of a block still meets its LF. Each block is
// given back as soon as its lines are taken, so the lines and the blocks are never held twice.
LinesRead redactedLinesOf(int fd, Suffix& suffix, long long n, bool lastRead, bool lastLineMayGrow,
                          LineList& lines) {
  std::size_t bytes = 0;
  for (const Block& block : suffix.blocks) bytes += block.size;
  bytes -= suffix.keepFrom;
  // The suffix holds at most n + 1 lines, and no more lines than line feeds and one.
  const std::size_t most = std::min(static_cast<std::size_t>(n), bytes) + 1;
  lines.reserve(bytes + most * kMostRedactionGrowth, most);
  std::string runsOn;  // the start of a line that goes on in the next block
  off_t runsOnAt = 0;  // where it starts in the file
  std::string again;   // a line read once more
  const auto take = [&lines](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.appendWritten([line](std::string& text) { appendRedacted(text, line); });
  };
  // Whether the line at `start` may be taken; false when it is to be dropped, or the read
  // ends with `verdict`.
  LinesRead verdict = LinesRead::Complete;
  const auto checked = [&](off_t start, std::string_view line, bool lineFeedAfter) {
    switch (stillInFile(fd, start, line, lineFeedAfter, again)) {
      case Recheck::Same:
        return true;
      case Recheck::Differs:
        if (!lastRead) verdict = LinesRead::Changed;
        lines.clear();
        return false;
      case Recheck::Failed:
        verdict = LinesRead::Failed;
        return false;
    }
    return false;
  };
  // Lines with nothing to change are copied in runs, as many as follow one another.
  std::vector<std::size_t> runEnds;
  runEnds.reserve(most);
  std::string_view run;
  const auto flushRun = [&] {
    if (!runEnds.empty()) lines.appendLines(run, runEnds);
    runEnds.clear();
  };
  for (std::size_t b = 0; b < suffix.blocks.size(); ++b) {
    Block& block = suffix.blocks[b];
    const std::string_view bytes(block.bytes.get(), block.size);
    std::size_t at = b == 0 ? suffix.keepFrom : 0;
    const std::span<const std::size_t> lineFeeds = suffix.lineFeedsOf(block);
    // Only the lines that end in this block are looked at here.
    const std::size_t lastLineFeed = lineFeeds.empty() ? at : lineFeeds.front();
    RedactionSigns signs(bytes.substr(0, lastLineFeed), at);
    for (auto lf = lineFeeds.rbegin(); lf != lineFeeds.rend(); ++lf) {
      if (!runsOn.empty()) {
        runsOn.append(bytes.substr(at, *lf - at));
        if (checked(runsOnAt, runsOn, true)) take(runsOn);
        if (verdict != LinesRead::Complete) return verdict;
        runsOn.clear();
      } else if (at == 0 && block.offset > 0) {
        // The line feed before the line ended the block before.
        flushRun();
        const std::string_view line = bytes.substr(0, *lf);
        if (checked(block.offset, line, true)) take(line);
        if (verdict != LinesRead::Complete) return verdict;
      } else if ((*lf > at && bytes[*lf - 1] == '\r') || signs.within(at, *lf)) {
        // A CR that ends the line goes, and so does whatever redaction hides.
        flushRun();
        take(bytes.substr(at, *lf - at));
      } else {
        if (runEnds.empty()) run = bytes.substr(at);
        runEnds.push_back(*lf - (run.data() - bytes.data()));
      }
      at = *lf + 1;
    }
    flushRun();
    if (at < bytes.size()) {
      if (runsOn.empty()) runsOnAt = block.offset + static_cast<off_t>(at);
      runsOn.append(bytes.substr(at));
    }
    block.bytes.release();
  }
  // A last line without LF is a line; the empty piece after a final LF is not. It is read
  // once more, always: the file may have gone on after it, as it does while a line is written,
  // and a line that ends in a token's start then is redacted as a token.
  if (!runsOn.empty()) {
    if (checked(runsOnAt, runsOn, false)) {
      if (lastLineMayGrow && endsInTokenStart(runsOn)) runsOn += kTokenCompletion;
      lines.appendWritten([&runsOn](std::string& text) { appendRedacted(text, runsOn); });
    }
    if (verdict != LinesRead::Complete) return verdict;
  }
  lines.keepLast(static_cast<std::size_t>(n));
  return LinesRead::Complete;
}

/// One read of the tail: its lines held, or its plan for a stream.
enum class TailRead { Done, Changed, Shrunk, Failed };

// The held lines of the suffix [start, size) of the file, read once more in one piece at one
// moment (preadSettled): for a last read during which a write began, which may have met that
// write half done. Empty when no such read can be had.
LineList settledHeldLines(int fd, off_t start, off_t size, long long n, bool lastLineMayGrow) {
  const std::size_t before = start > 0 ? 1 : 0;
  std::string bytes(before + static_cast<std::size_t>(size - start), '\0');
  std::size_t got = 0;
  if (preadSettled(fd, bytes.data(), bytes.size(), start - static_cast<off_t>(before), got) !=
          SettledRead::Read ||
      got != bytes.size() || (before == 1 && bytes.front() != '\n')) {
    return {};
  }
  const std::string_view content = std::string_view(bytes).substr(before);
  std::vector<std::string_view> lines = lastLineViews(content, n);
  std::string completed;
  if (lastLineMayGrow && !lines.empty() && !content.empty() && content.back() != '\n' &&
      endsInTokenStart(lines.back())) {
    completed = std::string(lines.back()) + std::string(kTokenCompletion);
    lines.back() = completed;
  }
  return redactAll(lines);
}

// A read of the tail that a write began during may have met that write half done, alike in
// every read of it. Held lines are then read again, and on the last read taken from one read
// at one moment; a stream checks every block that way as it reads it again (TailStream), and
// its first read checks so every line that spans blocks (scanTail).
TailRead readTailOnce(UniqueFd& file, off_t size, long long n, std::string_view watched,
                      std::size_t blockSize, std::size_t mostHeld, bool lastRead,
                      bool lastLineMayGrow, Tail& tail) {
  const int fd = file.get();
  // The stamp first: a write that began before it is waited out, one that begins after it
  // changes it.
  const WriteStamp before = writeStampOf(fd);
  waitForWriteInProgress(fd);
  Suffix suffix;
  switch (readSuffix(file.get(), size, n, blockSize, mostHeld, suffix)) {
    case SuffixRead::Complete:
      break;
    case SuffixRead::Large: {
      suffix = Suffix();  // its blocks go back before the long tail is read
      TailPlan plan;
      switch (scanTail(file.get(), size, n, blockSize, watched, lastRead, lastLineMayGrow, plan)) {
        case ScanResult::Complete:
          break;
        case ScanResult::Changed:
          return TailRead::Changed;
        case ScanResult::Shrunk:
          return TailRead::Shrunk;
        case ScanResult::Failed:
          return TailRead::Failed;
      }
      const bool mayHoldWatched = plan.mayHoldWatched;
      // The stream keeps the file, and so `fd`, open.
      auto stream = std::make_shared<TailStream>(std::move(file), std::move(plan));
      if (mayHoldWatched) {
        bool seen = false;
        if (stream->findRedacted(watched, seen) == TailStream::Step::Changed) {
          if (!lastRead) return TailRead::Changed;
          seen = false;
        }
        tail.watchedSeen = seen;
        stream->rewind();
      }
      tail.stream = std::move(stream);
      return TailRead::Done;
    }
    case SuffixRead::Shrunk:
      return TailRead::Shrunk;
    case SuffixRead::Failed:
      return TailRead::Failed;
  }
  switch (redactedLinesOf(file.get(), suffix, n, lastRead, lastLineMayGrow, tail.lines)) {
    case LinesRead::Complete:
      if (writeStampOf(fd) == before) return TailRead::Done;
      tail.lines.clear();
      if (!lastRead) return TailRead::Changed;
      tail.lines =
          settledHeldLines(fd, suffix.blocks.front().offset + static_cast<off_t>(suffix.keepFrom),
                           size, n, lastLineMayGrow);
      return TailRead::Done;
    case LinesRead::Changed:
      tail.lines.clear();
      return TailRead::Changed;
    case LinesRead::Failed:
      break;
  }
  tail.lines.clear();
  return TailRead::Failed;
}

Tail readTailWith(const std::string& path, long long n, std::string_view watched,
                  std::size_t blockSize, std::size_t mostHeld, bool lastLineMayGrow) {
  Tail tail;
  if (n <= 0) return tail;
  blockSize = std::max<std::size_t>(blockSize, 1);
  for (int read = 1; read <= kTailReads; ++read) {
    const bool lastRead = read == kTailReads;
    UniqueFd file = openForReading(path);
    if (!file.valid()) return tail;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return tail;
    // Pipes and /proc files have no trustworthy size: read them whole, to their end.
    if (!S_ISREG(info.st_mode)) {
      tail.lines = readForwardRedacted(file.get(), n);
      return tail;
    }
    if (info.st_size <= 0) {
      tail.lines = readRegularForwardRedacted(file.get(), n, lastLineMayGrow);
      return tail;
    }
    switch (readTailOnce(file, info.st_size, n, watched, blockSize, mostHeld, lastRead,
                         lastLineMayGrow, tail)) {
      case TailRead::Done:
        return tail;
      case TailRead::Changed:
        continue;
      case TailRead::Failed:
        return tail;
      case TailRead::Shrunk:
        // The file shrank under the read, or its reported size overstated the content (sysfs,
        // some FUSE and network file systems): read it again, and at last read it forward.
        if (!lastRead) continue;
        tail.lines = readRegularForwardRedacted(file.get(), n, lastLineMayGrow);
        return tail;
    }
  }
  return tail;
}

}  // namespace

Tail readTailWithBlock(const std::string& path, long long n, std::string_view watched,
                       std::size_t blockSize, std::size_t mostHeld) {
  return readTailWith(path, n, watched, blockSize, mostHeld, true);
}

Tail readTail(const std::string& path, long long n, std::string_view watched) {
  return readTailWithBlock(path, n, watched, kTailBlockBytes, kMostHeldTailBytes);
}

LineList tailRedacted(const std::string& path, long long n) {
  return tailRedactedWithBlock(path, n, kTailBlockBytes);
}

LineList tailRedactedWithBlock(const std::string& path, long long n, std::size_t blockSize) {
  return readTailWith(path, n, {}, blockSize, static_cast<std::size_t>(-1), false).lines;
}

}  // namespace cfs
