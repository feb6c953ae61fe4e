#pragma once
// Incremental parser of one HTTP/1.x request head (RFC 9112 sections 2-6).

#include <cstddef>
#include <string_view>

#include "http/request.hpp"

namespace cfs::http {

/// Largest request head: request line, header fields and the empty line that ends them.
inline constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;

enum class ParseState { Complete, Incomplete, Error };

/// Every reason a request head is refused; each maps to one canned reply (see replies.hpp).
enum class RequestError {
  None,
  HeadTooLarge,                 ///< 431
  UnsupportedTransferEncoding,  ///< 501 "Unsupported transfer encoding"
  MissingHost,                  ///< 400 "missing required Host header"
  InvalidHeaderName,            ///< 400 "invalid header name"
  InvalidHeaderValue,           ///< 400 "invalid header value"
  MalformedHost,                ///< 400 "malformed Host header"
  VersionNotSupported,          ///< 505, a well-formed HTTP-version other than 1.0 and 1.1
  BadRequest,                   ///< plain 400, anything else that cannot be read
};

struct ParseResult {
  ParseState state = ParseState::Incomplete;
  std::size_t consumed = 0;  ///< bytes of the head, including the final empty line, when Complete
  RequestError error = RequestError::None;
};

/// Parses the head at the start of `in` into `out`. Never reads past `in`, never throws on any
/// bytes. Incomplete while no empty line ends the head and `in` holds at most kMaxHeadBytes;
/// Error with HeadTooLarge once the head cannot end within kMaxHeadBytes.
ParseResult parseRequestHead(std::string_view in, Request& out) noexcept;

}  // namespace cfs::http
