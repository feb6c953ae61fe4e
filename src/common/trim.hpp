#pragma once
// The one white-space trim shared by the pid file reader and the version text.

#include <string_view>

namespace cfs {

/// Removes from both ends every ASCII white-space byte (0x09-0x0D, 0x20) and the Unicode
/// white-space characters U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
/// U+205F and U+3000 in UTF-8. A byte that is not part of valid UTF-8 stops the trim.
std::string_view trimSpace(std::string_view text) noexcept;

}  // namespace cfs
