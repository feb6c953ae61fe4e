#pragma once
// Operating-system error texts as the HTTP layer shows them.

#include <string>
#include <system_error>

namespace cfs::server {

/// The operating system's text for `errnoValue` with its first letter in lower case
/// ("address already in use"), the form every error text of this program uses.
std::string errnoText(int errnoValue);

/// True when `error` holds an errno value, from the standard library or from Asio.
bool isErrno(const std::error_code& error) noexcept;

/// errnoText of a system error code; the lower-cased message of any other code.
std::string errorText(const std::error_code& error);

}  // namespace cfs::server
