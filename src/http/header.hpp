#pragma once
// A header field of a request or a response, and finding one by its name.

#include <string>
#include <string_view>
#include <vector>

namespace cfs::http {

struct Header {
  std::string name;   ///< as sent in a request (not case-folded); canonical in a response
  std::string value;  ///< leading and trailing blanks and tabs removed
};

/// The value of the first field in `headers` named `name` (case-insensitive), or nullptr.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) noexcept;

}  // namespace cfs::http
