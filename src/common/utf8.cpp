#include "common/utf8.hpp"

namespace cfs {

namespace {

bool inRange(unsigned char c, unsigned char low, unsigned char high) noexcept {
  return c >= low && c <= high;
}

/// The length of the sequence that `lead` begins, and the range of its second byte; 0 for a
/// byte that begins none.
struct Lead {
  std::size_t length = 0;
  unsigned char secondLow = 0x80;
  unsigned char secondHigh = 0xBF;
};

Lead leadOf(unsigned char lead) noexcept {
  if (inRange(lead, 0xC2, 0xDF)) return {2, 0x80, 0xBF};
  if (inRange(lead, 0xE0, 0xEF)) {
    return {3, static_cast<unsigned char>(lead == 0xE0 ? 0xA0 : 0x80),
            static_cast<unsigned char>(lead == 0xED ? 0x9F : 0xBF)};
  }
  if (inRange(lead, 0xF0, 0xF4)) {
    return {4, static_cast<unsigned char>(lead == 0xF0 ? 0x90 : 0x80),
            static_cast<unsigned char>(lead == 0xF4 ? 0x8F : 0xBF)};
  }
  return {};
}

}  // namespace

// The lead byte gives the length; the range of the second byte shuts out overlong forms,
// surrogates and code points above U+10FFFF (RFC 3629 section 4).
Utf8Char decodeUtf8(std::string_view text, std::size_t at) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {1, lead};
  const Lead form = leadOf(lead);
  const std::size_t length = form.length;
  if (length == 0) return {};
  // The lead byte's own bits: 5, 4 or 3 of them.
  std::uint32_t codePoint = lead & (0x7F >> length);
  if (text.size() - at < length) return {};
  if (!inRange(byte(1), form.secondLow, form.secondHigh)) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if (i > 1 && !inRange(byte(i), 0x80, 0xBF)) return {};
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  return {length, codePoint};
}

std::size_t cutUtf8Tail(std::string_view text) noexcept {
  for (std::size_t cut = 1; cut <= 3 && cut <= text.size(); ++cut) {
    const std::size_t at = text.size() - cut;
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 0;
    if (inRange(lead, 0x80, 0xBF)) continue;  // a continuation byte: the lead is further back
    const Lead form = leadOf(lead);
    if (form.length <= cut) return 0;
    for (std::size_t i = 1; i < cut; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      const bool fits =
          i == 1 ? inRange(next, form.secondLow, form.secondHigh) : inRange(next, 0x80, 0xBF);
      if (!fits) return 0;
    }
    return cut;
  }
  return 0;
}

}  // namespace cfs
