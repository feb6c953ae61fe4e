#pragma once
// Incremental decoder of a chunked request body (RFC 9112 section 7.1), used to skip bodies.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/limits.hpp"

namespace cfs::http {

class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Error };

  /// Takes bytes of the chunked body from `in`; `taken` tells how many were used, and
  /// `dataBytes` grows by the chunk data among them. Done once the last chunk and the trailer
  /// section have been read; bytes after them are not taken. Never reads past `in`.
  State feed(std::string_view in, std::size_t& taken, std::uint64_t& dataBytes) noexcept;

 private:
  enum class Phase {
    Size,          ///< chunk-size digits
    AfterSize,     ///< blanks after the size, before ";" or the line end
    Extension,     ///< chunk extensions, skipped up to the line end
    SizeLineCR,    ///< a CR that must be followed by LF
    Data,          ///< chunk data, remaining_ bytes of it
    DataEnd,       ///< the CRLF after chunk data
    DataEndCR,     ///< LF after the CR after chunk data
    TrailerStart,  ///< first byte of a trailer line, or the final empty line
    TrailerName,   ///< a trailer field name, before its colon
    TrailerValue,  ///< a trailer field value
    TrailerCR,     ///< LF after a CR in a trailer line
    FinalCR,       ///< LF after the CR of the final empty line
    Done,
    Error,
  };

  /// Ends the line being read: the chunk data, or the trailer section after the last chunk.
  void endSizeLine() noexcept;

  Phase phase_ = Phase::Size;
  std::uint64_t remaining_ = 0;  ///< the chunk size while it is read, then the data left
  std::size_t digits_ = 0;
  std::size_t lineBytes_ = 0;
};

}  // namespace cfs::http
