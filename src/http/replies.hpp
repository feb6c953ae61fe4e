#pragma once
// The fixed replies of the HTTP layer, each built in one place.

#include <string>
#include <string_view>

#include "http/request_parser.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// The complete bytes sent for a refused request head (status line, Content-Type,
/// "Connection: close", empty line, body without a final line feed).
std::string refusalBytes(RequestError error);

/// The 404 reply: text/plain, X-Content-Type-Options nosniff, body "404 page not found\n".
void notFound(Response& response);

/// The 307 reply to `location` for a request with `method`.
void cleaningRedirect(Response& response, std::string_view method, std::string_view location);

/// Reason phrase of a status code ("OK", "Temporary Redirect", ...); empty when unknown.
std::string_view statusText(int status) noexcept;

}  // namespace cfs::http
