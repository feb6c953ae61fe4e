#pragma once
// How a response goes on the wire (RFC 9112 section 6, RFC 9110 6.6.1): the status line and
// fields, how the body is delimited, and whether the connection stays.

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// What follows the data of a chunk, and the last chunk with an empty trailer (RFC 9112 7.1).
inline constexpr std::string_view kChunkDataEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

/// What reading the request body told the connection before the handler ran.
enum class BodyOutcome {
  Read,           ///< no body, or read whole: the connection may stay
  Unreadable,     ///< broken, cut off or left unread: close after the reply
  TooLargeToRead  ///< left unread for its size: close, and say so even to HTTP/1.0
};

/// How the body follows the head.
enum class BodyCoding {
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
  BodyCoding coding = BodyCoding::None;
  std::uint64_t length = 0;  ///< the body bytes sent, with BodyCoding::Length
  bool closeAfter = false;
};

/// Frames the head of `response` to `request`: default status, Date, sniffed Content-Type,
/// Content-Length or chunked or close-delimited, the HEAD rules, Connection fields. `httpDate`
/// is the IMF-fixdate of now. A null `request` is one that could not be read: the reply is a
/// refusal, whose bytes are fixed (HTTP/1.1, its own fields, "Connection: close", no Date),
/// and its body ends with the connection.
ResponseHead frameHead(const Request* request, const Response& response, BodyOutcome body,
                       const BodySoFar& soFar, std::string_view httpDate);

/// Longest chunk-size line: 16 hex digits and CR LF.
inline constexpr std::size_t kMaxChunkSizeLine = 18;

/// Writes the chunk-size line of a chunk of `size` bytes ("1f4\r\n") into `line`; returns its
/// length.
std::size_t writeChunkSizeLine(char (&line)[kMaxChunkSizeLine], std::size_t size) noexcept;

/// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), kept without allocating.
struct HttpDate {
  std::array<char, 29> text{};
  std::string_view view() const noexcept { return {text.data(), text.size()}; }
};

/// The IMF-fixdate of `time`, seconds since 1970 in UTC, for years 1 to 9999.
HttpDate httpDateAt(std::time_t time) noexcept;

/// The IMF-fixdate of the current time.
HttpDate httpDateNow() noexcept;

}  // namespace cfs::http
