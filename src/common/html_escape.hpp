#pragma once
// Writing text into HTML with a chosen set of bytes replaced by references.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/byte_set.hpp"
#include "common/escape_within.hpp"

namespace cfs {

struct HtmlReplacement {
  char byte;
  std::string_view text;
};

/// Which bytes are replaced, and by what; every other byte is copied as it stands.
struct HtmlEscaping {
  ByteSet replaced{};
  std::array<std::string_view, 256> text{};
};

constexpr HtmlEscaping makeHtmlEscaping(std::initializer_list<HtmlReplacement> replacements) {
  HtmlEscaping escaping;
  for (const HtmlReplacement& r : replacements) {
    const auto index = static_cast<unsigned char>(r.byte);
    escaping.replaced[index] = true;
    escaping.text[index] = r.text;
  }
  return escaping;
}

/// Appends `text` from offset `from` on to `out` with the replacements of `escaping`, while
/// out.size() stays within `limit` (which it must not pass on entry); returns the offset where
/// it stopped, text.size() once all of it is written.
inline std::size_t appendEscapedWithin(std::string& out, std::string_view text, std::size_t from,
                                       std::size_t limit, const HtmlEscaping& escaping) {
  return appendFlaggedWithin(out, text, from, limit, escaping.replaced,
                             [&escaping](std::string_view whole, std::size_t at) {
                               const auto byte = static_cast<unsigned char>(whole[at]);
                               return replaceBytes(1, escaping.text[byte]);
                             });
}

/// Appends `text` to `out` with the replacements of `escaping`.
inline void appendEscaped(std::string& out, std::string_view text, const HtmlEscaping& escaping) {
  appendEscapedWithin(out, text, 0, std::string::npos, escaping);
}

}  // namespace cfs
