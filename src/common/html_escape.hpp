#pragma once
// Writing text into HTML with a chosen set of bytes replaced by references.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/byte_scan.hpp"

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

/// Appends `text` to `out` with the replacements of `escaping`.
inline void appendEscaped(std::string& out, std::string_view text, const HtmlEscaping& escaping) {
  std::size_t plainFrom = 0;
  for (std::size_t at = 0; (at = findFlagged(text, at, escaping.replaced)) < text.size(); ++at) {
    out.append(text, plainFrom, at - plainFrom);
    out.append(escaping.text[static_cast<unsigned char>(text[at])]);
    plainFrom = at + 1;
  }
  out.append(text, plainFrom, text.size() - plainFrom);
}

}  // namespace cfs
