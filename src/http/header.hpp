#pragma once
// A header field of a response, and finding one by its name. Requests keep no fields: the
// parser keeps only the facts the reply needs (request.hpp).

#include <string>
#include <string_view>
#include <vector>

namespace cfs::http {

struct Header {
  std::string name;   ///< in canonical form, or as the handler gave it when it is no token
  std::string value;  ///< as the handler gave it; what cannot go on the wire goes when it is sent
};

/// The value of the first field in `headers` named `name` (case-insensitive), or nullptr.
const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) noexcept;

}  // namespace cfs::http
