#include "web/streamed_document.hpp"

#include <algorithm>
#include <utility>

#include "status/line_redactor.hpp"

namespace cfs {

namespace {

/// Room left for a step of the lines beyond what its bytes become: the bytes redaction holds
/// back or adds, and a UTF-8 sequence cut between pieces.
constexpr std::size_t kStepSlack = kMostHeldBytes + kMostRedactionGrowth + 4;
/// The fewest bytes of a line a step that surely fits takes.
constexpr std::size_t kLeastStep = 256;

}  // namespace

StreamedDocument::StreamedDocument(std::span<const HeadPiece> head, EscapeWithin escape,
                                   const LogLineForm& form, Status snapshot,
                                   std::shared_ptr<TailStream> stream)
    : head_(head),
      escape_(escape),
      form_(form),
      snapshot_(std::move(snapshot)),
      stream_(std::move(stream)) {}

// The fixed texts of the document and the least its lines take: escaping never shortens them.
std::size_t StreamedDocument::leastSize() const noexcept {
  std::size_t fixed = std::min(form_.end.size(), form_.endWithoutLines.size());
  for (const HeadPiece& piece : head_) fixed += piece.read == nullptr ? piece.fixed.size() : 0;
  return fixed + static_cast<std::size_t>(stream_->plan().leastBodyBytes);
}

void StreamedDocument::batchDone() noexcept {
  stream_->pause();
  // Between batches the body holds no buffer of its own.
  if (lineAt_ == line_.size()) {
    std::string().swap(line_);
    lineAt_ = lineDone_ = 0;
  }
}

bool StreamedDocument::writePending(std::string& out, std::size_t limit) {
  if (!fixed_.empty()) {
    const std::size_t count = std::min(fixed_.size(), limit - out.size());
    out.append(fixed_.substr(0, count));
    fixed_.remove_prefix(count);
    if (!fixed_.empty()) return false;
  }
  if (lineAt_ < lineDone_) {
    if (form_.escape != nullptr) {
      lineAt_ = form_.escape(out, std::string_view(line_).substr(0, lineDone_), lineAt_, limit);
    } else {
      const std::size_t count = std::min(lineDone_ - lineAt_, limit - out.size());
      out.append(line_, lineAt_, count);
      lineAt_ += count;
    }
    if (lineAt_ < lineDone_) return false;
  }
  // What is written goes; bytes not yet decided stay for the next piece.
  line_.erase(0, lineAt_);
  lineDone_ -= lineAt_;
  lineAt_ = 0;
  if (lineEnded_) {
    lineEnded_ = false;
    inLine_ = false;
    fixed_ = form_.after;
    return writePending(out, limit);
  }
  return true;
}

bool StreamedDocument::fillHead(std::string& out, std::size_t limit) {
  while (piece_ < head_.size()) {
    const HeadPiece& piece = head_[piece_];
    const std::string_view text = piece.read == nullptr ? piece.fixed : piece.read(snapshot_);
    if (piece.read != nullptr && piece.escaped) {
      at_ = escape_(out, text, at_, limit);
    } else {
      const std::size_t count = std::min(text.size() - at_, limit - out.size());
      out.append(text, at_, count);
      at_ += count;
    }
    if (at_ < text.size()) return false;
    ++piece_;
    at_ = 0;
  }
  return true;
}

// Each step takes as many bytes of a line as their redaction, escaped, surely fits into the
// room left, so that the body seldom holds anything back between batches.
bool StreamedDocument::fillLines(std::string& out, std::size_t limit) {
  for (;;) {
    if (!writePending(out, limit)) return false;
    if (!inLine_) {
      if (stream_->ended()) {
        phase_ = Phase::End;
        return true;
      }
      fixed_ = anyLine_ ? form_.before : form_.firstBefore;
      anyLine_ = inLine_ = true;
      if (!writePending(out, limit)) return false;
    }
    // While there is room for a step that surely fits, steps are that long; the last step of a
    // batch fills what is left as if the bytes stayed as they are, and what does not fit waits
    // for the next batch.
    const std::size_t room = limit - out.size();
    if (room == 0) return false;
    const std::size_t sure = room / form_.mostGrowth;
    const std::size_t most = sure >= kLeastStep + kStepSlack ? sure - kStepSlack : room;
    // Bytes as they are go straight into the batch; the rest is redacted aside first.
    const bool direct = form_.escape == nullptr && line_.empty();
    const TailStream::Step step = stream_->next(direct ? out : line_, most);
    if (step == TailStream::Step::Changed) {
      failed_ = true;
      return true;
    }
    if (step == TailStream::Step::End) {
      phase_ = Phase::End;
      return true;
    }
    if (direct && out.size() > limit) {
      // More than the room, which a redactor that holds a whole line back can give.
      line_.assign(out, limit, std::string::npos);
      out.resize(limit);
    }
    lineEnded_ = step == TailStream::Step::LineEnd;
    lineDone_ = line_.size();
    if (!lineEnded_ && form_.undecided != nullptr) lineDone_ -= form_.undecided(line_);
  }
}

bool StreamedDocument::fill(std::string& out, std::size_t limit) {
  if (failed_) return false;
  switch (phase_) {
    case Phase::Head:
      if (!fillHead(out, limit)) return true;
      phase_ = Phase::Lines;
      [[fallthrough]];
    case Phase::Lines:
      if (!fillLines(out, limit)) return true;
      if (failed_) return false;
      if (phase_ != Phase::End) return true;
      fixed_ = anyLine_ ? form_.end : form_.endWithoutLines;
      [[fallthrough]];
    case Phase::End:
      if (!writePending(out, limit)) return true;
      phase_ = Phase::Done;
      [[fallthrough]];
    case Phase::Done:
      break;
  }
  return false;
}

}  // namespace cfs
