#include "http/response.hpp"

#include <algorithm>

#include "http/chars.hpp"

namespace cfs::http {

std::string canonicalHeaderName(std::string_view name) {
  std::string canonical(name);
  // A name that is no token stays as given, so that it is neither merged with nor mistaken for
  // a valid one.
  if (!isToken(name)) return canonical;
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return canonical;
}

void Response::setHeader(std::string_view name, std::string_view value) {
  const auto same = [name](const Header& field) { return equalsIgnoreCase(field.name, name); };
  const auto first = std::find_if(headers_.begin(), headers_.end(), same);
  if (first == headers_.end()) {
    // Handlers set a few fields each: room for them at once instead of growing one by one.
    if (headers_.empty()) headers_.reserve(kResponseFieldsReserved);
    headers_.push_back({canonicalHeaderName(name), std::string(value)});
    return;
  }
  first->name = canonicalHeaderName(name);
  first->value = value;
  headers_.erase(std::remove_if(first + 1, headers_.end(), same), headers_.end());
}

void Response::removeHeader(std::string_view name) {
  headers_.erase(
      std::remove_if(headers_.begin(), headers_.end(),
                     [name](const Header& field) { return equalsIgnoreCase(field.name, name); }),
      headers_.end());
}

const std::string* Response::header(std::string_view name) const noexcept {
  return findHeader(headers_, name);
}

}  // namespace cfs::http
