#pragma once
// The whole page and JSON object of a status, made by the bodies the routes send: the tests and
// the fuzz targets read the documents through the one way the server makes them.

#include <string>

#include "http/response.hpp"
#include "status/status.hpp"
#include "web/json.hpp"
#include "web/page.hpp"

namespace cfs::testing {

/// Everything `body` makes, filled without a limit.
inline std::string drained(http::BodySource& body) {
  std::string out;
  while (body.fill(out, std::string::npos)) {
  }
  return out;
}

inline std::string pageText(const Status& status) {
  return drained(*pageBody(status));
}

inline std::string jsonText(const Status& status) {
  return drained(*jsonBody(status));
}

}  // namespace cfs::testing
