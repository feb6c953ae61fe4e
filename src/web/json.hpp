#pragma once
// The JSON form of a Status.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http/response.hpp"
#include "status/status.hpp"

namespace cfs {

/// The characters of `text` as a JSON string holds them, without the quotes, with the escaping
/// of this server (HTML-significant characters and U+2028/U+2029 escaped, invalid UTF-8 bytes as
/// \ufffd), from offset `from` on, while out.size() stays within `limit`; returns where it
/// stopped.
std::size_t appendJsonCharsWithin(std::string& out, std::string_view text, std::size_t from,
                                  std::size_t limit);

/// The compact JSON object of `status` followed by one line feed, rendered as the client
/// takes it.
std::unique_ptr<http::BodySource> jsonBody(Status status);

}  // namespace cfs
