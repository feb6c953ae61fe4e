#pragma once
// Whether a connection stays open after a reply (RFC 9112 section 9.3), with every reason that
// is weighed: what the client asked, its version, how the reply's body is delimited, what
// reading the request's body came to, and what the handler said.

#include <string_view>

#include "http/framing.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace cfs::http {

/// Whether the request alone ends the connection after its reply, whatever the reply: HTTP/1.1
/// with "close"; HTTP/1.0 unless it asked for "keep-alive" without "close", and always with a
/// Transfer-Encoding, which is faulty framing in HTTP/1.0 (RFC 9112 6.1); the HTTP/2 preface,
/// after which comes framing that this server does not speak.
bool requestEndsConnection(const Request& request) noexcept;

/// Whether an HTTP/1.0 request asked to keep the connection, with nothing in it against that.
bool http10AsksToStay(const Request& request) noexcept;

/// Whether the connection stays, and what the Connection field says.
struct Persistence {
  bool closeAfter = false;
  std::string_view field;         ///< the layer's Connection value; empty for none
  bool dropHandlerField = false;  ///< the handler's own Connection field gives way
};

/// Decides for the reply `response` to `request`, whose body is delimited by `coding` and, with
/// `shortOfDeclared`, ended before the length its handler set; `body` is what reading the
/// request's body came to. HTTP/1.1 stays unless either side says close; HTTP/1.0 stays only
/// when asked to and when the client can tell where the response ends; neither stays after a
/// body that was not read, a body that ends with the connection or falls short of its length,
/// or a request that sent both Content-Length and chunked coding.
Persistence decidePersistence(const Request& request, const Response& response,
                              RequestBodyOutcome body, ResponseCoding coding, bool shortOfDeclared);

}  // namespace cfs::http
