#include "web/rendered_body.hpp"

#include <algorithm>

namespace cfs {

bool RenderedBody::pieceAt(std::size_t index, DocumentPiece& piece) const {
  if (index < headPieces_) {
    piece = headPiece(index);
  } else if (index - headPieces_ < 2 * lines_) {
    piece = linePiece((index - headPieces_) / 2, static_cast<int>((index - headPieces_) % 2));
  } else if (index - headPieces_ == 2 * lines_) {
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
      at_ = escape_(out, piece.text, at_, limit);
    } else {
      const std::size_t count = std::min(piece.text.size() - at_, limit - out.size());
      out.append(piece.text, at_, count);
      at_ += count;
    }
    // Out of room: the rest of this piece comes with the next batch.
    if (at_ < piece.text.size()) return true;
    ++piece_;
    at_ = 0;
  }
  return false;
}

}  // namespace cfs
