#pragma once
// The pieces of chunked transfer coding as the server writes it (RFC 9112 section 7.1): each
// batch of a long body is one chunk, and the last chunk carries no trailer. Its reader, for
// request bodies, is chunked_reader.hpp.

#include <cstddef>
#include <string_view>

namespace cfs::http {

/// What follows the data of a chunk, and the last chunk with an empty trailer (RFC 9112 7.1).
inline constexpr std::string_view kChunkDataEnd = "\r\n";
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";

/// Longest chunk-size line the server writes: 16 hex digits and CR LF.
inline constexpr std::size_t kWrittenChunkSizeLineBytes = 18;

/// Writes the chunk-size line of a chunk of `size` bytes ("1f4\r\n") into `line`; returns its
/// length.
std::size_t writeChunkSizeLine(char (&line)[kWrittenChunkSizeLineBytes], std::size_t size) noexcept;

}  // namespace cfs::http
