#pragma once
// A body rendered piece by piece as the client takes it: the fixed texts and the escaped values
// of a document, in order, from data read once for the request.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"

namespace cfs {

/// One text of a document: written as it stands, or escaped.
struct DocumentPiece {
  std::string_view text;
  bool escaped = false;
};

/// Writes `text` from `from` on into `out` escaped, while out.size() stays within `limit`;
/// returns where it stopped, text.size() once all of it is written.
using EscapeWithin = std::size_t (*)(std::string& out, std::string_view text, std::size_t from,
                                     std::size_t limit);

/// A document of the shape both of this server's documents have: a fixed number of pieces
/// before the log, two pieces for each log line, and one piece that ends it.
class RenderedBody : public http::BodySource {
 public:
  RenderedBody(EscapeWithin escape, std::size_t headPieces, std::size_t lines) noexcept
      : escape_(escape), headPieces_(headPieces), lines_(lines) {}
  bool fill(std::string& out, std::size_t limit) final;

 protected:
  /// Piece `index` of those before the log.
  virtual DocumentPiece headPiece(std::size_t index) const = 0;
  /// Piece `part` (0 or 1) of log line `line`.
  virtual DocumentPiece linePiece(std::size_t line, int part) const = 0;
  /// The piece after the log.
  virtual DocumentPiece endPiece() const = 0;

 private:
  /// The piece at `index` of the document; false past its end.
  bool pieceAt(std::size_t index, DocumentPiece& piece) const;

  EscapeWithin escape_;
  std::size_t headPieces_;
  std::size_t lines_;
  std::size_t piece_ = 0;  ///< the piece being written
  std::size_t at_ = 0;     ///< how much of it is written
};

/// A document together with the data it is made from, as an unsent reply holds them.
template <class Document, class Data>
class OwningBody final : public http::BodySource {
 public:
  explicit OwningBody(Data data) : data_(std::move(data)), document_(data_) {}
  bool fill(std::string& out, std::size_t limit) override { return document_.fill(out, limit); }

 private:
  Data data_;
  Document document_;
};

}  // namespace cfs
