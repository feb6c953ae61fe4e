#pragma once
// What a handler fills in; the connection frames it once the handler returns.

#include <string>
#include <string_view>
#include <vector>

#include "server/request.hpp"

namespace cfs::http {

/// `name` with the first letter and every letter after "-" upper-case and the others lower-case
/// ("content-type" becomes "Content-Type"); a name that is not a token is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

class Response {
 public:
  /// Replaces every field named `name` (case-insensitive) by one with `value`; the name is
  /// stored in canonical form.
  void setHeader(std::string_view name, std::string_view value);
  /// Removes every field named `name` (case-insensitive).
  void removeHeader(std::string_view name);
  /// First value of the field `name` (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const noexcept;

  /// Sets the status code; a handler that sets none answers 200.
  void setStatus(int status) noexcept { status_ = status; }
  int status() const noexcept { return status_ == 0 ? 200 : status_; }

  /// Appends body bytes.
  void write(std::string_view bytes) { body_.append(bytes); }

  const std::vector<Header>& headers() const noexcept { return headers_; }
  const std::string& body() const noexcept { return body_; }
  std::string& body() noexcept { return body_; }

 private:
  int status_ = 0;
  std::vector<Header> headers_;
  std::string body_;
};

}  // namespace cfs::http
