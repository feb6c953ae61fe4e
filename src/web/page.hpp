#pragma once
// The HTML status page.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "status/status.hpp"

namespace cfs {

/// Appends `text` with the seven page replacements (NUL, quotes, &, +, <, >).
void appendHtmlEscaped(std::string& out, std::string_view text);

/// appendHtmlEscaped for a text written in several calls: from offset `from` on, while
/// out.size() stays within `limit`; returns where it stopped.
std::size_t appendHtmlEscapedWithin(std::string& out, std::string_view text, std::size_t from,
                                    std::size_t limit);

/// The page document for `status`, rendered as the client takes it.
std::unique_ptr<http::BodySource> pageBody(Status status);

/// Appends the whole page document for `status` to `out`. For tests and the fuzz targets, which
/// compare it with what pageBody gives; the route sends pageBody.
void renderPage(const Status& status, std::string& out);

}  // namespace cfs
