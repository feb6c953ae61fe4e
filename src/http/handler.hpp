#pragma once
// The one signature every route handler has.

#include <functional>

#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// Writes the reply to `request` into `response`. May throw only on defects; the connection
/// then logs "http: panic serving ..." and closes.
using Handler = std::function<void(Response& response, const Request& request)>;

}  // namespace cfs::http
