#include "http/request.hpp"

#include "http/chars.hpp"

namespace cfs::http {

const std::string* Request::header(std::string_view name) const noexcept {
  for (const Header& field : headers) {
    if (equalsIgnoreCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

}  // namespace cfs::http
