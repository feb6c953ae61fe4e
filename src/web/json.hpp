#pragma once
// The JSON form of a Status.

#include <string>
#include <string_view>

#include "status/status.hpp"

namespace cfs {

/// Appends `text` as a JSON string (quotes included) with the escaping of this server:
/// HTML-significant characters and U+2028/U+2029 escaped, invalid UTF-8 bytes as \ufffd.
void appendJsonString(std::string& out, std::string_view text);

/// Appends the compact JSON object of `status` followed by one line feed.
void appendJson(std::string& out, const Status& status);

/// The compact JSON object of `status` followed by one line feed.
std::string encodeJson(const Status& status);

}  // namespace cfs
