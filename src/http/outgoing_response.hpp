#pragma once
// A response on its way out: the bytes that go on the wire, one batch at a time, each batch
// made only once the one before it has been sent, so that an unsent reply holds the data it is
// made from and at most one batch of rendered bytes.

#include <array>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "http/chunked_writer.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// Pieces of one write at most: the head, a chunk-size line, the data, the chunk's end and the
/// last chunk.
inline constexpr std::size_t kMostPieces = 5;

class OutgoingResponse {
 public:
  /// Takes `response` to `request` (null for a request that could not be read, see frameHead);
  /// `request` and `response` must outlive this object.
  OutgoingResponse(const Request* request, Response& response, RequestBodyOutcome body,
                   const HttpDate& httpDate);
  ~OutgoingResponse();
  OutgoingResponse(const OutgoingResponse&) = delete;
  OutgoingResponse& operator=(const OutgoingResponse&) = delete;

  /// The next bytes to send, in order, in at most kMostPieces pieces; empty once the whole
  /// response went out. The pieces stay valid until the next call. The first batch carries the
  /// head. Throws what the body's source throws.
  std::span<const std::string_view> next();

  /// Whether the connection closes once the response went out; known after the first next().
  bool closeAfter() const noexcept { return closeAfter_; }

  /// Whether the next call of next() may read files: it is then made inside file work.
  bool readsFiles() const noexcept;

  /// How a body that could not be made whole ends the transfer: the source failed (see
  /// BodySource::failed), and next() gives nothing more.
  enum class Failure {
    None,
    BeforeHead,  ///< nothing was sent: the reply can be made again from the start
    AfterHead,   ///< the head went out: the connection must end so that the client sees a failure
  };
  Failure failure() const noexcept { return failure_; }
  /// The coding of the body; known after the first next().
  ResponseCoding coding() const noexcept { return coding_; }

 private:
  void frame();
  bool nextBatch(std::size_t limit);
  void fillUpTo(std::size_t limit);
  /// Whether the source ended because it failed; ends the response if so.
  bool sourceFailed() noexcept;
  void addBatch(bool last);
  void addPiece(std::string_view piece) noexcept { pieces_[pieceCount_++] = piece; }

  const Request* request_;
  Response& response_;
  RequestBodyOutcome bodyOutcome_;
  HttpDate httpDate_;
  std::string data_;  ///< rendered body bytes of the present batch
  /// For a body made as it is sent, the string object that data_'s batch buffer is kept in
  /// between responses.
  std::unique_ptr<std::string> batchHolder_;
  bool sourceEnded_;
  bool sendsFromSource_ = false;     ///< the body lies whole in the source's memory
  std::string_view unsentInSource_;  ///< what of such a body is still to be sent
  std::string_view batch_;           ///< the body bytes of the present batch

  bool framed_ = false;
  bool done_ = false;
  Failure failure_ = Failure::None;
  bool headGiven_ = false;  ///< the head was in a batch that next() gave
  ResponseCoding coding_ = ResponseCoding::None;
  bool closeAfter_ = false;

  std::string head_;
  char sizeLine_[kWrittenChunkSizeLineBytes] = {};
  std::array<std::string_view, kMostPieces> pieces_{};
  std::size_t pieceCount_ = 0;
};

}  // namespace cfs::http
