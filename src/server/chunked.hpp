#pragma once
// Incremental decoder of a chunked request body (RFC 9112 section 7.1), used to skip bodies.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cfs::http {

class ChunkedDecoder {
 public:
  enum class State { NeedMore, Done, Error };

  /// Consumes bytes of the chunked body from `in`; `consumed` tells how many were used, and
  /// `dataBytes` grows by the chunk data among them. Done once the last chunk and the trailer
  /// section have been read; bytes after them are not consumed. Never reads past `in`.
  State feed(std::string_view in, std::size_t& consumed, std::uint64_t& dataBytes) noexcept;

 private:
  int phase_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t lineBytes_ = 0;
  bool sawDigit_ = false;
};

}  // namespace cfs::http
