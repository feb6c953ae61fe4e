#pragma once
// Incremental parser of one HTTP/1.x request head (RFC 9112 sections 2-6).

#include <cstddef>
#include <string_view>

#include "http/limits.hpp"
#include "http/request.hpp"

namespace cfs::http {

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

/// What parsing one head has learnt so far, so that the next call goes on after the bytes it
/// has already looked at. A fresh value for each new head; only the parser changes it.
struct HeadProgress {
  std::size_t lineStart = 0;     ///< where the line whose LF has not arrived yet starts
  std::size_t scanned = 0;       ///< bytes already searched for line ends
  bool requestLineRead = false;  ///< the request line has ended and been parsed
  RequestError requestLineFault = RequestError::None;  ///< why the request line cannot be read
  bool brokenFieldLine = false;  ///< a line that is no field line at all has ended
  RequestError fieldTextFault = RequestError::None;  ///< the first bad field name or value
  /// Bytes of the input gone through so far, counted once for each pass: the search for line
  /// ends passes over each byte once and the parsing of a line that has ended once more, so
  /// that this stays within twice the bytes received, however they were divided among calls.
  std::size_t bytesExamined = 0;
};

/// Parses the head at the start of `in` into `out`, going on from `progress`. Pass the same
/// `out` and `progress` on each call for one head, with `in` all the bytes received so far from
/// the head's first byte on, until the result is Complete or Error; a fresh `progress` starts a
/// new head and resets `out`. Never reads past `in`, and no bytes make it throw: only a failing
/// allocation of what it keeps does (std::bad_alloc). Incomplete while no empty line ends the
/// head and `in` holds at most kMaxHeadBytes; Error with HeadTooLarge once `in` holds more and
/// no head ended within them; a request line that cannot be read is refused as soon as it has
/// ended. Each call costs time in proportion to the bytes added since the last one.
ParseResult parseRequestHead(std::string_view in, Request& out, HeadProgress& progress);

/// Parses a head that is given at once: the call above with a fresh HeadProgress.
ParseResult parseRequestHead(std::string_view in, Request& out);

}  // namespace cfs::http
