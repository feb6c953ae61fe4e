#pragma once
// The header field lines of a request head, read as their bytes arrive (RFC 9112 section 5).
//
// Each line is checked byte by byte and dropped: what the reply needs of the fields (how the
// body is framed, Host, Connection, Expect) is kept as a few facts, and nothing else, so that a
// head of a megabyte costs a connection no more than a short one while it arrives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/request_error.hpp"
#include "http/trimmed_value.hpp"

namespace cfs::http {

/// What the field lines that have ended tell the reply.
struct FieldFacts {
  std::size_t lines = 0;  ///< field lines, a broken one and those after it not counted
  /// A line that is no field line at all has ended: a blank first, or no colon. The lines after
  /// it are not read.
  bool brokenLine = false;
  RequestError textFault = RequestError::None;  ///< the first bad field name or value

  std::size_t hosts = 0;
  bool firstHostValid = true;  ///< every byte of the first Host value may be in a host

  std::size_t codings = 0;  ///< Transfer-Encoding fields
  bool firstCodingIsChunked = false;

  std::size_t lengths = 0;  ///< Content-Length fields
  TrimmedValueFingerprint firstLength;
  std::optional<std::uint64_t> firstLengthValue;  ///< the first, as a valid length
  bool lengthsDiffer = false;  ///< a later Content-Length value is not the first one

  bool connectionClose = false;      ///< some Connection field lists "close"
  bool connectionKeepAlive = false;  ///< some Connection field lists "keep-alive"

  bool expectSeen = false;
  bool firstExpectIsContinue = false;  ///< the first Expect value is "100-continue"
};

/// The fields whose values the reply needs; every other is checked and dropped.
enum class FieldKind : std::uint8_t {
  Other,
  Host,
  ContentLength,
  TransferEncoding,
  Connection,
  Expect
};

/// The field line whose line feed has not arrived yet.
struct FieldLine {
  enum class Part : std::uint8_t { Start, Name, Value };
  Part part = Part::Start;
  bool crPending = false;    ///< the last byte was a CR, which ends the line if an LF follows
  bool blankFirst = false;   ///< the line began with a blank: folding, or a blank before a field
  bool nameIsToken = true;   ///< every byte of the name so far is a token character
  bool valueIsValid = true;  ///< no control byte but the tab so far in the value
  ShortTrimmedValue name;    ///< the name, to be told among the kinds (a token holds no blank)
  FieldKind kind = FieldKind::Other;

  // Of the value, what its kind needs.
  ShortTrimmedValue word;  ///< Transfer-Encoding, Expect, and each item of a Connection list
  TrimmedValueFingerprint fingerprint;     ///< Content-Length
  std::optional<std::uint64_t> length{0};  ///< Content-Length as a length, while it can be one
  bool lengthStarted = false;              ///< a byte other than a blank has come
  bool lengthBlankAfter = false;           ///< a blank came after that byte
  bool hostValid = true;
  bool hostStarted = false;
  bool hostBlankAfter = false;
  bool listsClose = false;
  bool listsKeepAlive = false;
};

/// What reading a run of field bytes came to.
struct FieldBytesRead {
  std::size_t taken = 0;  ///< bytes gone through: all of them, or up to the LF that ends the head
  bool headEnded = false;
};

/// Reads `bytes`, the next ones of the field section, into `line` and `facts`: every byte up to
/// the empty line that ends the head, which is used too. A line is counted only once its LF has
/// come; after a broken line only the end of the head is looked for.
FieldBytesRead readFieldBytes(std::string_view bytes, FieldLine& line, FieldFacts& facts) noexcept;

}  // namespace cfs::http
