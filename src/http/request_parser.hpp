#pragma once
// Incremental parser of one HTTP/1.x request head (RFC 9112 sections 2-6).

#include <cstddef>
#include <string_view>

#include "http/field_lines.hpp"
#include "http/limits.hpp"
#include "http/request.hpp"
#include "http/request_error.hpp"

namespace cfs::http {

enum class ParseState { Complete, Incomplete, Error };

struct ParseResult {
  ParseState state = ParseState::Incomplete;
  /// Bytes at the front of the input that this call is done with: the caller drops them and
  /// passes the bytes after them next time. Up to the end of the head when Complete.
  std::size_t taken = 0;
  /// Bytes of the whole head when Complete: any empty lines before it, up to the one that ends it.
  std::size_t headBytes = 0;
  RequestError error = RequestError::None;
};

/// What parsing one head has learnt so far, so that the next call goes on where the last one
/// stopped, from bytes it has not taken. A fresh value for each new head; only the parser
/// changes it.
struct HeadProgress {
  std::size_t taken = 0;    ///< bytes of this head taken so far, empty lines before it included
  std::size_t scanned = 0;  ///< bytes of the request line searched for its end so far
  bool requestLineRead = false;  ///< the request line has ended and been parsed
  RequestError requestLineFault = RequestError::None;  ///< why the request line cannot be read
  FieldLine line;                                      ///< the field line being read
  FieldFacts facts;  ///< what the field lines that ended tell the reply
  /// Bytes of the input gone through so far, counted once for each pass: the search for the
  /// request line's end passes over its bytes once and its parsing once more, the reading of
  /// the field lines once, so that this stays within twice the bytes received, however they
  /// were divided among calls. Read by the tests and fuzz targets alone: no reply shows the
  /// parser's linear cost, and timing it would not be stable.
  std::size_t bytesExamined = 0;
};

/// Parses the head whose bytes not yet taken are `in` into `out`, going on from `progress`.
/// Pass the same `out` and `progress` on each call for one head, with `in` the bytes received
/// after those taken before, until the result is Complete or Error; a fresh `progress` starts a
/// new head and resets `out`. The request line is taken once it has ended, as it is kept whole;
/// field lines are taken as they arrive and kept only as the facts the reply needs. Never reads
/// past `in`, and no bytes make it throw: only a failing allocation of the request line's parts
/// does (std::bad_alloc). Incomplete while no empty line ends the head and the head's bytes
/// received add up to at most kMaxHeadBytes; Error with HeadTooLarge once they add up to more
/// and no head ended within the limit; a request line that cannot be read is refused as soon as
/// it has ended. Each call costs time in proportion to the bytes it has not seen before.
ParseResult parseRequestHead(std::string_view in, Request& out, HeadProgress& progress);

/// Parses a head that is given at once: the call above with a fresh HeadProgress.
ParseResult parseRequestHead(std::string_view in, Request& out);

}  // namespace cfs::http
