#pragma once
// A body rendered piece by piece as the client takes it: the fixed texts and the escaped values
// of a document, in order, from the status read once for the request.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "http/response.hpp"
#include "status/status.hpp"

namespace cfs {

/// One text of a document: written as it stands, or escaped.
struct DocumentPiece {
  std::string_view text;
  bool escaped = false;
};

/// Reads one text of a document from the status.
using StatusTextReader = std::string_view (*)(const Status& status);

/// A piece before the log: a fixed text, or a text read from the status, escaped or not. The
/// pieces stand in a constant table, so that their count is the table's own and cannot drift
/// from it.
struct HeadPiece {
  std::string_view fixed;   ///< the text, when nothing is read
  StatusTextReader read{};  ///< reads the text from the status, when set
  bool escaped = false;     ///< the text read is escaped
};

/// The kinds of piece, named as the tables of the documents read them.
constexpr HeadPiece fixedText(std::string_view text) noexcept {
  return {text, nullptr, false};
}
constexpr HeadPiece escapedText(StatusTextReader read) noexcept {
  return {{}, read, true};
}
constexpr HeadPiece unescapedText(StatusTextReader read) noexcept {
  return {{}, read, false};
}

/// The text of the field `Field` of the status.
template <std::string Status::*Field>
std::string_view fieldText(const Status& status) noexcept {
  return status.*Field;
}

/// Writes `text` from `from` on into `out` escaped, while out.size() stays within `limit`;
/// returns where it stopped, text.size() once all of it is written.
using EscapeWithin = std::size_t (*)(std::string& out, std::string_view text, std::size_t from,
                                     std::size_t limit);

/// A document of the shape both of this server's documents have: the pieces of a table before
/// the log, two pieces for each log line, and one piece that ends it.
class RenderedBody : public http::BodySource {
 public:
  /// `head` and `snapshot` must outlive the body.
  RenderedBody(EscapeWithin escape, std::span<const HeadPiece> head,
               const Status& snapshot) noexcept
      : escape_(escape), head_(head), snapshot_(snapshot) {}
  bool fill(std::string& out, std::size_t limit) final;

 protected:
  /// Piece `part` (0 or 1) of log line `line`.
  virtual DocumentPiece linePiece(std::size_t line, int part) const = 0;
  /// The piece after the log.
  virtual DocumentPiece endPiece() const = 0;
  const Status& snapshot() const noexcept { return snapshot_; }

 private:
  /// The piece at `index` of the document; false past its end.
  bool pieceAt(std::size_t index, DocumentPiece& piece) const;

  EscapeWithin escape_;
  std::span<const HeadPiece> head_;
  const Status& snapshot_;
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
