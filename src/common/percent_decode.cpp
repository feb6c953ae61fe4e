/*
 * Validation and decoding both ask escapedByteAt about each "%" they reach, so they accept exactly
 * the same texts.
 */
#include "common/percent_decode.hpp"

#include "common/ascii.hpp"

namespace cfs {

int escapedByteAt(std::string_view text, std::size_t at) noexcept {
  // The bytes left are compared, not at + 3, which could wrap around for a huge `at`.
  if (at >= text.size() || text.size() - at < 3 || text[at] != '%') return -1;
  const int high = hexValue(text[at + 1]);
  const int low = hexValue(text[at + 2]);
  if (high < 0 || low < 0) return -1;
  return high * 16 + low;
}

bool escapesValid(std::string_view text) noexcept {
  for (std::size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 3)) {
    if (escapedByteAt(text, at) < 0) return false;
  }
  return true;
}

std::optional<std::string> percentDecode(std::string_view text, PlusSign plus) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    if (c == '%') {
      const int byte = escapedByteAt(text, at);
      if (byte < 0) return std::nullopt;
      decoded.push_back(static_cast<char>(byte));
      // The loop's ++at passes the third byte, so decoded output is not decoded again: "%2541"
      // gives "%41".
      at += 2;
    } else {
      decoded.push_back(c == '+' && plus == PlusSign::Blank ? ' ' : c);
    }
  }
  return decoded;
}

}  // namespace cfs
