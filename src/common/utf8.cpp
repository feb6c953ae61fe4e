#include "common/utf8.hpp"

namespace cfs {

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) noexcept {
  return c >= low && c <= high;
}

}  // namespace

// The lead byte gives the length; the range of the second byte shuts out overlong forms,
// surrogates and code points above U+10FFFF (RFC 3629 section 4).
Utf8Char decodeUtf8(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  std::size_t length = 0;
  std::uint32_t codePoint = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
    codePoint = lead & 0x1F;
  } else if (inRange(lead, 0xE0, 0xEF)) {
    length = 3;
    codePoint = lead & 0x0F;
    if (lead == 0xE0) secondLow = 0xA0;
    if (lead == 0xED) secondHigh = 0x9F;
  } else if (inRange(lead, 0xF0, 0xF4)) {
    length = 4;
    codePoint = lead & 0x07;
    if (lead == 0xF0) secondLow = 0x90;
    if (lead == 0xF4) secondHigh = 0x8F;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  if (!inRange(byte(1), secondLow, secondHigh)) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && !inRange(byte(i), 0x80, 0xBF)) return {};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return {length, codePoint};
}

}  // namespace cfs
