#pragma once
// The one signature every route handler has.

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// Writes the reply to `request` into `response`. May throw only on defects; the connection
/// then logs "http: panic serving ..." and closes.
using Handler = std::function<void(Response& response, const Request& request)>;

/// Whether answering `request` reads files. A reply that reads none is made at once, and never
/// waits behind slow files for a turn at file work.
using ReadsFiles = bool (*)(const Request& request) noexcept;

inline bool alwaysReadsFiles(const Request& /*request*/) noexcept {
  return true;
}

/// A handler as the router keeps it.
struct RouteHandler {
  Handler serve;
  ReadsFiles readsFiles = alwaysReadsFiles;
};

}  // namespace cfs::http
