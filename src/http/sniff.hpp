#pragma once
// Recognising the media type of a response body from its first bytes.

#include <string_view>

namespace cfs::http {

/// The media type of `body`, told from its first kSniffedBodyBytes bytes: text/html when it opens
/// with an HTML document-type declaration, else text/plain for text and
/// application/octet-stream for binary data.
std::string_view sniffContentType(std::string_view body) noexcept;

}  // namespace cfs::http
