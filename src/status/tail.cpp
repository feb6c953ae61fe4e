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
#include "status/forward_tail.hpp"
#include "status/redact.hpp"

namespace cfs {
namespace {

enum class SuffixRead { Complete, Shrunk, Failed };

// Redaction makes a line longer only by cutting it at "--token" and writing
// "--token <redacted>" in place of what follows: at most this many bytes more.
constexpr std::size_t kMostRedactionGrowth = 11;

// From the start, within the bounds of a file that has no size to go by.
LineList readForwardRedacted(int fd, long long n) {
  if (::lseek(fd, 0, SEEK_SET) != 0 && errno != ESPIPE) return {};
  return forwardTailRedacted(fd, n);
}

SuffixRead preadFully(int fd, char* into, std::size_t size, off_t offset) noexcept {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return SuffixRead::Failed;
    }
    if (got == 0) return SuffixRead::Shrunk;
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return SuffixRead::Complete;
}

// The blocks that hold the bytes after the (n + 1)-th line feed from the end, or the whole
// file when it holds fewer, oldest first: every line of that suffix lies whole in them.
struct Block {
  BlockMemory bytes;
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

// Reads backwards from `size` until n + 1 LF bytes are seen or the file starts. Blocks are
// not zero-filled first.
SuffixRead readSuffix(int fd, off_t size, long long n, std::size_t blockSize, Suffix& suffix) {
  std::vector<Block>& blocks = suffix.blocks;  // newest first while reading
  suffix.lineFeeds.reserve(static_cast<std::size_t>(std::min(n, kMostLineFeedsAtOnce)));
  long long lineFeeds = 0;
  off_t position = size;
  while (position > 0) {
    const auto want =
        static_cast<std::size_t>(std::min<off_t>(position, static_cast<off_t>(blockSize)));
    position -= static_cast<off_t>(want);
    BlockMemory block(blockSize, blocks.empty());
    const SuffixRead read = preadFully(fd, block.get(), want, position);
    if (read != SuffixRead::Complete) return read;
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
        {std::move(block), want, firstLineFeed, suffix.lineFeeds.size() - firstLineFeed});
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

// The lines of the suffix, redacted, oldest first. A line that runs across blocks is put
// together first; a CR at the end of a block still meets its LF. Each block is given back as
// soon as its lines are taken, so the lines and the blocks are never held twice.
LineList redactedLinesOf(Suffix& suffix, long long n) {
  LineList lines;
  std::size_t bytes = 0;
  for (const Block& block : suffix.blocks) bytes += block.size;
  bytes -= suffix.keepFrom;
  // The suffix holds at most n + 1 lines, and no more lines than line feeds and one.
  const std::size_t most = std::min(static_cast<std::size_t>(n), bytes) + 1;
  lines.reserve(bytes + most * kMostRedactionGrowth, most);
  std::string runsOn;  // the start of a line that goes on in the next block
  const auto take = [&lines](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.appendWritten([line](std::string& text) { appendRedacted(text, line); });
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
        take(runsOn);
        runsOn.clear();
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
    runsOn.append(bytes.substr(at));
    block.bytes.release();
  }
  // A last line without LF is a line; the empty piece after a final LF is not.
  if (!runsOn.empty()) {
    lines.appendWritten([&runsOn](std::string& text) { appendRedacted(text, runsOn); });
  }
  lines.keepLast(static_cast<std::size_t>(n));
  return lines;
}

}  // namespace

LineList tailRedacted(const std::string& path, long long n) {
  return tailRedactedWithBlock(path, n, kTailBlockBytes);
}

LineList tailRedactedWithBlock(const std::string& path, long long n, std::size_t blockSize) {
  if (n <= 0) return {};
  blockSize = std::max<std::size_t>(blockSize, 1);
  const UniqueFd file = openForReading(path);
  if (!file.valid()) return {};
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || S_ISDIR(info.st_mode)) return {};
  // Pipes and /proc files have no trustworthy size: read them whole, to their end.
  if (!S_ISREG(info.st_mode) || info.st_size <= 0) return readForwardRedacted(file.get(), n);
  Suffix suffix;
  switch (readSuffix(file.get(), info.st_size, n, blockSize, suffix)) {
    case SuffixRead::Complete:
      return redactedLinesOf(suffix, n);
    case SuffixRead::Failed:
      return {};
    case SuffixRead::Shrunk:
      // The reported size overstated the content (sysfs, some FUSE and network file systems),
      // or the file shrank under the read: its size cannot be trusted, so read it forward.
      break;
  }
  return readForwardRedacted(file.get(), n);
}

}  // namespace cfs
