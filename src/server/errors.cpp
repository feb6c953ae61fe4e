#include "server/errors.hpp"

#include <asio/error.hpp>
#include <cstring>

#include "common/ascii.hpp"

namespace cfs::server {

namespace {

std::string lowerFirstLetter(std::string text) {
  if (!text.empty()) text.front() = asciiLower(text.front());
  return text;
}

}  // namespace

bool isErrno(const std::error_code& error) noexcept {
  // Asio reports system calls in a category of its own.
  return error.category() == std::system_category() ||
         error.category() == asio::error::get_system_category();
}

std::string errnoText(int errnoValue) {
  char scratch[256];
  // The GNU strerror_r returns either `scratch` or a static text; both stay valid here.
  return lowerFirstLetter(::strerror_r(errnoValue, scratch, sizeof scratch));
}

std::string errorText(const std::error_code& error) {
  if (isErrno(error)) return errnoText(error.value());
  return lowerFirstLetter(error.message());
}

}  // namespace cfs::server
