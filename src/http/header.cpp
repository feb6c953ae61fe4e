/*
 * Finds a field by linear scan; the result points into `headers`, so changing that vector may
 * invalidate it.
 */
#include "http/header.hpp"

#include "common/ascii.hpp"

namespace cfs::http {

const std::string* findHeader(const std::vector<Header>& headers, std::string_view name) noexcept {
  for (const Header& field : headers) {
    if (equalsIgnoreCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

}  // namespace cfs::http
