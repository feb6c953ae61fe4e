#pragma once
// The HTML status page.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "status/status.hpp"

namespace cfs {

/// Appends `text` with the seven page replacements (NUL, quotes, &, +, <, >).
void appendHtmlEscaped(std::string& out, std::string_view text);

/// Rendered text is handed on in pieces of about this size while rendering goes on.
inline constexpr std::size_t kPagePieceBytes = 16 * 1024;

/// Renders the page document for `status` into pieces handed to `emit` in document order;
/// rendering stops when `emit` returns false.
void renderPage(const Status& status, const std::function<bool(std::string&&)>& emit);

/// Appends the whole page document for `status` to `out`.
void renderPage(const Status& status, std::string& out);

}  // namespace cfs
