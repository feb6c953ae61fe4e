/*
 * Looks up request fields through findHeader, the same search Response::header uses.
 */
#include "http/request.hpp"

namespace cfs::http {

const std::string* Request::header(std::string_view name) const noexcept {
  return findHeader(headers, name);
}

}  // namespace cfs::http
