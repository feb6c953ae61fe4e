#pragma once
// The fixed replies of the HTTP layer, each built in one place.

#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// The refusal of a request head that could not be read: its status and reason, Content-Type
/// text/plain and a short body without a final line feed (framed with a null request).
void refusal(Response& response, RequestError error);

/// The 404 reply: text/plain, X-Content-Type-Options nosniff, body "404 page not found\n".
void notFound(Response& response);

/// The 307 reply to `location` for a request with `method`.
void cleaningRedirect(Response& response, std::string_view method, std::string_view location);

}  // namespace cfs::http
