#pragma once
// How a response goes on the wire (RFC 9112 section 6, RFC 9110 6.6.1): the status line and
// fields, and how the body is delimited; whether the connection stays is persistence.hpp's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// What became of the request's body before the handler ran: the connection reads and drops it.
enum class RequestBodyOutcome {
  Read,           ///< no body, or read whole: the connection may stay
  Unreadable,     ///< broken, cut off or left unread: close after the reply
  TooLargeToRead  ///< left unread for its size: close, and say so even to HTTP/1.0
};

/// How a response's body follows its head.
enum class ResponseCoding {
  None,       ///< nothing follows: HEAD, or a status that has no content
  Length,     ///< Content-Length bytes
  Chunked,    ///< chunked transfer coding
  UntilClose  ///< raw bytes, ended by closing the connection (HTTP/1.0)
};

/// How much of the body is known when the head is framed.
struct BodySoFar {
  std::size_t size = 0;         ///< bytes written so far
  bool complete = false;        ///< the handler has returned
  std::string_view firstBytes;  ///< the first kSniffedBodyBytes of the body, for sniffing
};

struct ResponseHead {
  std::string bytes;  ///< status line and fields, ending with the empty line
  ResponseCoding coding = ResponseCoding::None;
  std::uint64_t length = 0;  ///< the body bytes sent, with ResponseCoding::Length
  bool closeAfter = false;
};

/// Whether a response of `status` may carry content: not 1xx, 204 or 304 (RFC 9110 6.4.1).
bool bodyAllowedForStatus(int status) noexcept;

/// Frames the head of `response` to `request`: default status, Date, sniffed Content-Type,
/// Content-Length or chunked or close-delimited, the HEAD rules, Connection fields. `httpDate`
/// is the IMF-fixdate of now. A null `request` is one that could not be read: the reply is a
/// refusal, whose bytes are fixed (HTTP/1.1, its own fields, "Connection: close", no Date),
/// and its body ends with the connection.
ResponseHead frameHead(const Request* request, const Response& response, RequestBodyOutcome body,
                       const BodySoFar& soFar, std::string_view httpDate);

}  // namespace cfs::http
