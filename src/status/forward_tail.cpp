#include "status/forward_tail.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/bounded_read.hpp"
#include "status/line_redactor.hpp"

namespace cfs {
namespace {

constexpr std::size_t kReadStepBytes = 64 * 1024;

/// Lines kept room for at once; a longer tail grows its ring as lines come.
constexpr std::size_t kMostLinesAtOnce = 1024;

// The lines of a log as its bytes come, each redacted as it arrives and cut at the line bound,
// the last n kept in a ring whose slots are reused.
class LastLines {
 public:
  LastLines(std::size_t n, std::size_t mostLineBytes) : n_(n), mostLineBytes_(mostLineBytes) {
    kept_.reserve(std::min(n, kMostLinesAtOnce));
  }

  /// Bytes of the log as read.
  void take(std::string_view bytes) {
    while (!bytes.empty()) {
      const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
      if (lf == nullptr) {
        partOfLine(bytes);
        return;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - bytes.data());
      std::string_view piece = bytes.substr(0, at);
      begin();
      if (piece.empty()) {
        pendingCr_ = false;  // it stood right before the LF: one CR LF
      } else {
        feedPendingCr();
        if (piece.back() == '\r') piece.remove_suffix(1);
        feed(piece);
      }
      endLine();
      bytes.remove_prefix(at + 1);
    }
  }

  /// The file ended: a last line without LF is a line.
  void endOfFile() {
    if (!inLine_) return;
    feedPendingCr();
    endLine();
  }

  /// The read bound was reached: the line in progress ends with what no later byte can change.
  void cutOff() {
    if (!inLine_) return;
    feedPendingCr();
    released_.clear();
    redactor_.finish(released_);  // what was held back might have been the start of a token
    inLine_ = false;
  }

  /// The kept lines, oldest first.
  LineList lines() const {
    LineList lines;
    std::size_t bytes = 0;
    for (const std::string& line : kept_) bytes += line.size();
    lines.reserve(bytes, kept_.size());
    const std::size_t oldest = kept_.size() < n_ ? 0 : next_;
    for (std::size_t i = 0; i < kept_.size(); ++i) {
      lines.push_back(kept_[(oldest + i) % kept_.size()]);
    }
    return lines;
  }

 private:
  // The first byte of a line takes a slot: a fresh one until n are kept, then the oldest's.
  void begin() {
    if (inLine_) return;
    inLine_ = true;
    full_ = false;
    if (kept_.size() < n_) {
      current_ = kept_.size();
      kept_.emplace_back();
    } else {
      current_ = next_;
      next_ = (next_ + 1) % n_;
      kept_[current_].clear();
    }
  }

  void partOfLine(std::string_view piece) {
    begin();
    feedPendingCr();
    // A CR at the end of what came may be the first half of a CR LF.
    if (piece.back() == '\r') {
      piece.remove_suffix(1);
      pendingCr_ = true;
    }
    feed(piece);
  }

  void feedPendingCr() {
    if (!pendingCr_) return;
    pendingCr_ = false;
    feed("\r");
  }

  // Bytes of the line go through the redactor before the line bound cuts anything.
  void feed(std::string_view piece) {
    if (full_ || piece.empty()) return;
    released_.clear();
    redactor_.feed(piece, released_);
    keep(released_);
  }

  void keep(std::string_view redacted) {
    if (full_) return;
    std::string& line = kept_[current_];
    const std::size_t room = mostLineBytes_ - line.size();
    if (redacted.size() > room) {
      redacted = redacted.substr(0, room);
      full_ = true;
    }
    line.append(redacted);
  }

  void endLine() {
    released_.clear();
    redactor_.finish(released_);
    keep(released_);
    inLine_ = false;
  }

  const std::size_t n_;
  const std::size_t mostLineBytes_;
  std::vector<std::string> kept_;
  std::size_t next_ = 0;     ///< the oldest slot once n are kept: the next to be reused
  std::size_t current_ = 0;  ///< the slot of the line in progress
  bool inLine_ = false;      ///< a byte of the line in progress has come
  bool pendingCr_ = false;   ///< the last byte that came was a CR, not yet fed
  bool full_ = false;        ///< the line in progress reached the line bound
  LineRedactor redactor_;
  std::string released_;  ///< what the redactor gave for the last piece
};

}  // namespace

LineList forwardTailRedacted(int fd, long long n, const ForwardBounds& bounds) {
  if (n <= 0) return {};
  const auto step = std::make_unique_for_overwrite<char[]>(kReadStepBytes);
  BoundedReader reader(fd, bounds.mostBytes);
  LastLines last(static_cast<std::size_t>(n), bounds.mostLineBytes);
  while (const std::size_t got = reader.read(step.get(), kReadStepBytes)) {
    last.take(std::string_view(step.get(), got));
  }
  switch (reader.end()) {
    case ReadEnd::Failed:
      return {};
    case ReadEnd::FileEnd:
      last.endOfFile();
      break;
    case ReadEnd::Bound:
      last.cutOff();
      break;
  }
  return last.lines();
}

}  // namespace cfs
