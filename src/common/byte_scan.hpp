#pragma once
// Finding the next byte that an encoder must look at, in text where such bytes are rare.

#include <cstddef>
#include <string_view>

#include "common/byte_set.hpp"

namespace cfs {

/// The position of the first byte of `text` at or after `from` that `flagged` holds, or
/// text.size() when there is none.
inline std::size_t findFlagged(std::string_view text, std::size_t from,
                               const ByteSet& flagged) noexcept {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t at = from;
  // Eight lookups and one branch a step: the branch is almost never taken in the long runs
  // of plain bytes that make up a log line, and the lookups do not wait for each other.
  while (at + 8 <= size) {
    unsigned any = 0;
    for (std::size_t i = 0; i < 8; ++i) any |= flagged[bytes[at + i]];
    if (any != 0) break;
    at += 8;
  }
  while (at < size && !flagged[bytes[at]]) ++at;
  return at;
}

}  // namespace cfs
