#pragma once
// UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cfs {

struct Utf8Char {
  std::size_t length = 0;  ///< bytes of the character; 0 when no valid one starts there
  std::uint32_t codePoint = 0;
};

/// The character whose encoding starts at `at` in `text` (at < text.size()). A sequence cut
/// off by the end of the text is not valid.
Utf8Char decodeUtf8(std::string_view text, std::size_t at) noexcept;

/// How many bytes at the end of `text` begin a sequence that is valid as far as it goes but
/// cut off, so that the bytes after them decide it: 1 to 3, or 0.
std::size_t cutUtf8Tail(std::string_view text) noexcept;

}  // namespace cfs
