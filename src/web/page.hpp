#pragma once
// The HTML status page.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "status/status.hpp"

namespace cfs {

/// `text` with the seven page replacements (NUL, quotes, &, +, <, >), written from offset `from`
/// on, while out.size() stays within `limit`; returns where it stopped.
std::size_t appendHtmlEscapedWithin(std::string& out, std::string_view text, std::size_t from,
                                    std::size_t limit);

/// The page document for `status`, rendered as the client takes it.
std::unique_ptr<http::BodySource> pageBody(Status status);

}  // namespace cfs
