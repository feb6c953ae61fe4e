#pragma once
// Recognising the media type of a response body from its first bytes.

#include <string_view>

namespace cfs::http {

/// The media type sniffed from the first kSniffedBodyBytes body bytes (text/html, text/plain, ...).
std::string_view sniffContentType(std::string_view body) noexcept;

}  // namespace cfs::http
