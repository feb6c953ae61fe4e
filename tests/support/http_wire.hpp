#pragma once
// Requests and responses of the HTTP layer as tests build and read them.

#include <string>
#include <string_view>

#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace cfs::testing {

/// The Date value tests frame with: "Tue, 15 Dec 2026 06:38:30 GMT".
inline const http::HttpDate kTestDate = http::httpDateAt(1797316710);

/// The request that the complete head `head` makes; a failure when it does not parse whole.
http::Request requestFrom(std::string_view head);

/// The GET request for `requestLine` ("GET /logs?n=5 HTTP/1.1") with a Host field.
http::Request requestFor(std::string_view requestLine);

/// Answers `request` into `response` as the connection does: the router's own reply, or the
/// handler it chose.
void answer(const http::Router& router, http::Response& response, const http::Request& request);

/// The whole body of `response`: what was written, then all its source makes.
std::string bodyOf(http::Response& response);

/// A response as it goes on the wire.
struct Wire {
  std::string bytes;        ///< every byte sent, in order
  int batches = 0;          ///< how many gathered writes they took
  bool closeAfter = false;  ///< whether the connection closes afterwards
};

/// Sends `response` to `request` (null for a refusal) as the connection does, into memory.
Wire wireOf(const http::Request* request, http::Response& response,
            http::RequestBodyOutcome body = http::RequestBodyOutcome::Read);

/// The body of the chunked `wire` (after the head), decoded; `complete` tells whether the last
/// chunk arrived.
std::string dechunk(std::string_view wire, bool& complete);

}  // namespace cfs::testing
