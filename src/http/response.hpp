#pragma once
// What a handler writes: status, header fields and the body. The first bytes of the body are
// held back to choose the framing; once the body outgrows them, the head and the body go out
// while the handler goes on writing.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

namespace cfs::http {

/// What reading the request body told the connection before the handler ran.
enum class BodyOutcome {
  Read,           ///< no body, or read whole: the connection may stay
  Unreadable,     ///< broken, cut off or left unread: close after the reply
  TooLargeToRead  ///< left unread for its size: close, and say so even to HTTP/1.0
};

/// `name` with the first letter and every letter after "-" upper-case and the others lower-case
/// ("content-type" becomes "Content-Type"); a name that is not a token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

/// Where a response's bytes go once the body no longer fits what is held back.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  /// Sends `pieces` in order, whole; false when the peer cannot take them.
  virtual bool send(std::span<const std::string_view> pieces) = 0;
};

class Response {
 public:
  /// Replaces every field named `name` (case-insensitive) by one with `value`; the name is
  /// stored in canonical form. Fields set after the head went out are dropped.
  void setHeader(std::string_view name, std::string_view value);
  /// Removes every field named `name` (case-insensitive).
  void removeHeader(std::string_view name);
  /// First value of the field `name` (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const noexcept;

  /// Sets the status code; a handler that sets none answers 200.
  void setStatus(int status) noexcept { status_ = status; }
  int status() const noexcept { return status_ == 0 ? 200 : status_; }

  /// Appends a copy of `bytes` to the body.
  void write(std::string_view bytes);
  void write(const char* text) { write(std::string_view(text)); }
  /// Appends `bytes` to the body; a long text is sent as it is, without a copy.
  void write(std::string&& bytes);
  /// True once sending failed: the client has gone, and what is written is dropped.
  bool failed() const noexcept { return failed_; }

  const std::vector<Header>& headers() const noexcept { return headers_; }

  // For the HTTP layer.

  /// Lets a body that outgrows what is held back go out through `sink`, framed for `request`.
  /// Without a sink the whole body is held. `request` and `sink` must outlive the handler.
  void streamTo(const Request& request, BodyOutcome body, ByteSink& sink) noexcept;
  /// Sends what is still held and ends the body; only after the head went out.
  void finishStream();
  /// True once the head was framed for sending through the sink.
  bool streaming() const noexcept { return mode_ != Mode::Holding; }
  /// Whether the connection closes after this response; meaningful once streaming.
  bool closeAfter() const noexcept { return closeAfter_; }
  /// The held body bytes, joined; the whole body when nothing went out yet.
  std::string heldBody() const;

 private:
  enum class Mode { Holding, Chunked, Raw, Dropping };

  void afterWrite();
  void startStream();
  void sendHeld(bool last);

  int status_ = 0;
  std::vector<Header> headers_;

  std::vector<std::string> held_;  ///< body bytes not sent yet, in order
  bool backTakesCopies_ = false;   ///< held_.back() is ours to append copies to
  std::size_t heldBytes_ = 0;

  const Request* request_ = nullptr;
  BodyOutcome bodyOutcome_ = BodyOutcome::Read;
  ByteSink* sink_ = nullptr;
  Mode mode_ = Mode::Holding;
  std::string unsentHead_;  ///< framed, waiting to go out with the first batch of the body
  bool closeAfter_ = false;
  bool failed_ = false;
};

}  // namespace cfs::http
