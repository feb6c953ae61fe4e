#include "status/tail_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "status/block_read.hpp"
#include "status/fingerprint.hpp"
#include "status/redact.hpp"

namespace cfs {

TailStream::TailStream(UniqueFd file, TailPlan plan) noexcept
    : file_(std::move(file)), plan_(std::move(plan)), pos_(plan_.start) {}

std::size_t TailStream::blockOf(off_t offset) const noexcept {
  return static_cast<std::size_t>(plan_.end - 1 - offset) / plan_.blockSize;
}

off_t TailStream::blockEnd(std::size_t block) const noexcept {
  return plan_.end - static_cast<off_t>(block * plan_.blockSize);
}

off_t TailStream::blockStart(std::size_t block) const noexcept {
  return std::max<off_t>(0, blockEnd(block) - static_cast<off_t>(plan_.blockSize));
}

TailStream::Step TailStream::fail() noexcept {
  changed_ = true;
  release();
  return Step::Changed;
}

void TailStream::release() noexcept {
  block_.release();
  loadedFrom_ = loadedTo_ = 0;
}

namespace {

/// Tries at most of a block's check while the file is written to meanwhile.
constexpr int kBlockChecks = 3;

}  // namespace

// A block is compared whole with its fingerprint, or after a pause inside it, what was left of
// it with the fingerprint taken of that rest while the whole block had just been checked. Then
// it is read once more, after any write in progress has ended, and must not have changed: a
// write held half done would otherwise pass, the old half and the new one alike. And no write
// may have begun meanwhile, or the second read may have met the next write held at the same
// place; the check is then made again, and a file written to all the while counts as changed.
bool TailStream::load() {
  const std::size_t block = blockOf(pos_);
  const off_t end = blockEnd(block);
  const bool rest = restFrom_ == pos_;
  const off_t from = rest ? pos_ : blockStart(block);
  if (block_.get() == nullptr) block_ = BlockMemory(plan_.blockSize, true);
  const auto size = static_cast<std::size_t>(end - from);
  const std::uint64_t expected = rest ? restFingerprint_ : plan_.fingerprints[block];
  const BlockMemory again(plan_.blockSize, true);
  for (int check = 0; check < kBlockChecks; ++check) {
    const WriteStamp before = writeStampOf(file_.get());
    // A file cut shorter than it was gives fewer bytes, or none, where the block stood.
    if (preadFully(file_.get(), block_.get(), size, from) != BlockRead::Complete) return false;
    if (fingerprintOf({block_.get(), size}) != expected) return false;
    waitForWriteInProgress(file_.get());
    if (preadFully(file_.get(), again.get(), size, from) != BlockRead::Complete) return false;
    if (std::memcmp(again.get(), block_.get(), size) != 0) return false;
    if (writeStampOf(file_.get()) != before) continue;
    loadedFrom_ = from;
    loadedTo_ = end;
    restFrom_ = -1;
    return true;
  }
  return false;
}

TailStream::Step TailStream::next(std::string& out, std::size_t most) {
  if (changed_) return Step::Changed;
  if (pos_ >= plan_.end) {
    if (!lineOpen_ && !crHeld_) return Step::End;
    // The last line has no line feed: a CR at its end is part of it.
    if (crHeld_) redactor_.feed("\r", out);
    if (plan_.completeLastLine) redactor_.feed(kTokenCompletion, out);
    redactor_.finish(out);
    lineOpen_ = crHeld_ = false;
    return Step::LineEnd;
  }
  if (pos_ < loadedFrom_ || pos_ >= loadedTo_) {
    release();
    try {
      if (!load()) return fail();
    } catch (...) {
      release();
      throw;
    }
  }
  const std::string_view bytes(block_.get() + (pos_ - loadedFrom_),
                               static_cast<std::size_t>(loadedTo_ - pos_));
  std::string_view piece = bytes.substr(0, std::max<std::size_t>(most, 1));
  const void* lf = std::memchr(piece.data(), '\n', piece.size());
  if (lf != nullptr) {
    const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data());
    std::string_view content = piece.substr(0, at);
    // A CR held from the piece before ends the line if the line feed follows it at once.
    if (crHeld_ && at > 0) redactor_.feed("\r", out);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    redactor_.feed(content, out);
    redactor_.finish(out);
    pos_ += static_cast<off_t>(at + 1);
    lineOpen_ = crHeld_ = false;
    return Step::LineEnd;
  }
  if (crHeld_) redactor_.feed("\r", out);
  crHeld_ = piece.back() == '\r';
  if (crHeld_) piece.remove_suffix(1);
  redactor_.feed(piece, out);
  pos_ += static_cast<off_t>(piece.size() + (crHeld_ ? 1 : 0));
  lineOpen_ = true;
  return Step::Piece;
}

void TailStream::pause() noexcept {
  if (block_.get() == nullptr) return;
  if (pos_ > loadedFrom_ && pos_ < loadedTo_) {
    restFrom_ = pos_;
    restFingerprint_ = fingerprintOf(
        {block_.get() + (pos_ - loadedFrom_), static_cast<std::size_t>(loadedTo_ - pos_)});
  } else if (pos_ == loadedFrom_ && pos_ != blockStart(blockOf(pos_))) {
    // Nothing of the rest was taken: its fingerprint is the one it was loaded with.
    restFrom_ = pos_;
  }
  release();
}

void TailStream::rewind() noexcept {
  release();
  redactor_ = LineRedactor();
  pos_ = plan_.start;
  lineOpen_ = crHeld_ = changed_ = false;
  restFrom_ = -1;
}

TailStream::Step TailStream::findRedacted(std::string_view text, bool& found) {
  found = false;
  if (text.empty()) {
    found = true;
    return Step::End;
  }
  // The text may run across pieces: the end of the line so far stays in front of each piece.
  std::string seen;
  for (;;) {
    const std::size_t keep = std::min(seen.size(), text.size() - 1);
    seen.erase(0, seen.size() - keep);
    const Step step = next(seen, plan_.blockSize);
    if (step == Step::Changed) return step;
    if (seen.find(text) != std::string::npos) {
      found = true;
      return Step::End;
    }
    if (step == Step::LineEnd) seen.clear();
    if (step == Step::End) return step;
  }
}

}  // namespace cfs
