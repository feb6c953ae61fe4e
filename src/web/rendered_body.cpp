/*
 * Maps a running index to the head table, the log lines and the end piece, and writes those pieces
 * in batches; piece_ and at_ persist between fill calls, so each call resumes mid-piece.
 */
#include "web/rendered_body.hpp"

#include <algorithm>

namespace cfs {

namespace {

DocumentPiece pieceOf(const HeadPiece& piece, const Status& snapshot) {
  if (piece.read == nullptr) return {piece.fixed, false};
  return {piece.read(snapshot), piece.escaped};
}

}  // namespace

bool RenderedBody::pieceAt(std::size_t index, DocumentPiece& piece) const {
  const std::size_t lines = snapshot_.LastLog.size();
  if (index < head_.size()) {
    piece = pieceOf(head_[index], snapshot_);
  } else if (index - head_.size() < 2 * lines) {
    piece = linePiece((index - head_.size()) / 2, static_cast<int>((index - head_.size()) % 2));
  } else if (index - head_.size() == 2 * lines) {
    piece = endPiece();
  } else {
    return false;
  }
  return true;
}

bool RenderedBody::fill(std::string& out, std::size_t limit) {
  DocumentPiece piece;
  while (pieceAt(piece_, piece)) {
    if (piece.escaped) {
      // at_ counts source bytes, not the longer escaped output.
      at_ = escape_(out, piece.text, at_, limit);
    } else {
      // The subtraction is unsigned, so out must not already exceed limit on entry.
      const std::size_t count = std::min(piece.text.size() - at_, limit - out.size());
      out.append(piece.text, at_, count);
      at_ += count;
    }
    // Out of room: the rest of this piece comes with the next batch.
    if (at_ < piece.text.size()) return true;
    // Empty pieces get here too, even with no room left.
    ++piece_;
    at_ = 0;
  }
  return false;
}

}  // namespace cfs
