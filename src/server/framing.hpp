#pragma once
// Turns a finished Response into the bytes on the wire (RFC 9112 section 6, RFC 9110 6.6.1).

#include <cstddef>
#include <string>
#include <string_view>

#include "server/request.hpp"
#include "server/response.hpp"

namespace cfs::http {

/// Body bytes held before the head is sent: a body up to this size gets Content-Length.
inline constexpr std::size_t kMaxBufferedBody = 2048;

struct ConnectionFacts {
  bool closeAfterReply = false;  ///< the connection decided to close (unread body too large, ...)
  bool forceCloseHeader = false; ///< send "Connection: close" even to HTTP/1.0 (unread body too large)
};

struct FramedResponse {
  std::string head;       ///< status line and fields, ending with the empty line
  std::string bodyPrefix; ///< chunk-size line, when chunked
  std::string_view body;  ///< the body bytes to send (empty for HEAD); points into the Response
  std::string bodySuffix; ///< chunk end and last chunk, when chunked
  bool closeAfter = false;
};

/// Frames `response` to `request`: default status, Date, sniffed Content-Type, Content-Length or
/// chunked or close-delimited, the HEAD rules, Connection fields. `httpDate` is the IMF-fixdate
/// of now. The Response must outlive the result.
FramedResponse frameResponse(const Request& request, const Response& response,
                             const ConnectionFacts& facts, std::string_view httpDate);

/// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") of the current time.
std::string httpDateNow();

/// The media type sniffed from the first 512 body bytes (text/html, text/plain, ...).
std::string_view sniffContentType(std::string_view body) noexcept;

}  // namespace cfs::http
