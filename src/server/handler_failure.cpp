#include "server/handler_failure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "server/log.hpp"

namespace cfs::server {

namespace {

/// The readable name of the type of the exception being handled.
std::string currentExceptionType() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown type";
  int status = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type->name();
  std::free(readable);
  return name;
}

}  // namespace

void logHandlerFailure(const std::string& remoteAddr) noexcept {
  try {
    std::string failure;
    const std::string type = currentExceptionType();
    try {
      throw;
    } catch (const std::exception& error) {
      failure = error.what();
    } catch (...) {
      failure = "exception of type " + type;
    }
    logLine("http: panic serving " + remoteAddr + ": " + failure + "\nuncaught exception of type " +
            type + " in a handler");
  } catch (...) {
    // Out of memory even for the line: the connection still ends.
  }
}

}  // namespace cfs::server
