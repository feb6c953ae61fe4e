#include "common/trim.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace cfs {
namespace {

bool isSpaceCodePoint(std::uint32_t cp) noexcept {
  switch (cp) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Length of the white-space character that ends just before `end`; 0 when there is none.
// Every white-space character is at most three bytes long.
std::size_t spaceEndingAt(std::string_view s, std::size_t end) noexcept {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    const Utf8Char c = decodeUtf8(s, end - len);
    if (c.length == len) return isSpaceCodePoint(c.codePoint) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char c = decodeUtf8(text, begin);
    if (c.length == 0 || !isSpaceCodePoint(c.codePoint)) break;
    begin += c.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t len = spaceEndingAt(text.substr(begin, end - begin), end - begin);
    if (len == 0) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

}  // namespace cfs
