#pragma once
// A response on its way out: the bytes that go on the wire, one batch at a time, each batch
// made only once the one before it has been sent, so that an unsent reply holds the data it is
// made from and at most one batch of rendered bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

class OutgoingResponse {
 public:
  /// Takes `response` to `request` (null for a request that could not be read, see frameHead);
  /// `request` and `response` must outlive this object.
  OutgoingResponse(const Request* request, Response& response, BodyOutcome body,
                   std::string_view httpDate);
  ~OutgoingResponse();
  OutgoingResponse(const OutgoingResponse&) = delete;
  OutgoingResponse& operator=(const OutgoingResponse&) = delete;

  /// The next bytes to send, in order; empty once the whole response went out. The pieces stay
  /// valid until the next call. The first batch carries the head. Throws what the body's
  /// source throws.
  const std::vector<std::string_view>& next();

  /// Whether the connection closes once the response went out; known after the first next().
  bool closeAfter() const noexcept { return closeAfter_; }

 private:
  void frame();
  bool nextBatch(std::size_t limit);
  void fillUpTo(std::size_t limit);
  void addBatch(bool last);

  const Request* request_;
  Response& response_;
  BodyOutcome bodyOutcome_;
  std::string httpDate_;
  std::string data_;  ///< rendered body bytes of the present batch
  bool sourceEnded_;
  bool inPlace_ = false;    ///< the body lies whole in the source's memory
  std::string_view lying_;  ///< what of such a body is still to be sent
  std::string_view batch_;  ///< the body bytes of the present batch

  bool framed_ = false;
  bool done_ = false;
  BodyCoding coding_ = BodyCoding::None;
  bool closeAfter_ = false;

  std::string head_;
  char sizeLine_[kMaxChunkSizeLine] = {};
  std::vector<std::string_view> pieces_;
};

}  // namespace cfs::http
