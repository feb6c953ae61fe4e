#pragma once
// The HTML status page.

#include <string>
#include <string_view>

#include "status/status.hpp"

namespace cfs {

/// Appends `text` with the seven page replacements (NUL, quotes, &, +, <, >).
void appendHtmlEscaped(std::string& out, std::string_view text);

/// Appends the whole page document for `status` to `out`.
void renderPage(const Status& status, std::string& out);

}  // namespace cfs
