#pragma once
// The log line of a handler that failed: the client's address, the failure's text and the name
// of its type, as the exception being handled tells them.

#include <string>

namespace cfs::server {

/// Writes the handler-failure line for the exception being handled, if there is memory for it;
/// call it only inside a catch block.
void logHandlerFailure(const std::string& remoteAddr) noexcept;

}  // namespace cfs::server
