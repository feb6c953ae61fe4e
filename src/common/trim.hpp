#pragma once
// Trimming text at both ends: of white space, as the pid file reader and the version text do,
// and of the bytes of a class that a protocol names.

#include <string_view>

namespace cfs {

/// `text` without the bytes at either end for which `trimmed` holds; bytes inside stay.
template <typename Trimmed>
constexpr std::string_view trimBytes(std::string_view text, Trimmed trimmed) noexcept {
  while (!text.empty() && trimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && trimmed(text.back())) text.remove_suffix(1);
  return text;
}

/// Removes from both ends every ASCII white-space byte (0x09-0x0D, 0x20) and the Unicode
/// white-space characters U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
/// U+205F and U+3000 in UTF-8. A byte that is not part of valid UTF-8 stops the trim.
std::string_view trimSpace(std::string_view text) noexcept;

}  // namespace cfs
