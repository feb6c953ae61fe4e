#include "http/replies.hpp"

#include "common/html_escape.hpp"

namespace cfs::http {

namespace {

/// The status, the reason phrase and the body of the refusal for `error`.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view body;
};

Refusal refusalFor(RequestError error) noexcept {
  switch (error) {
    case RequestError::HeadTooLarge:
      return {431, "Request Header Fields Too Large", "431 Request Header Fields Too Large"};
    case RequestError::UnsupportedTransferEncoding:
      return {501, "Not Implemented", "Unsupported transfer encoding"};
    case RequestError::MissingHost:
      return {400, "Bad Request: missing required Host header",
              "400 Bad Request: missing required Host header"};
    case RequestError::InvalidHeaderName:
      return {400, "Bad Request: invalid header name", "400 Bad Request: invalid header name"};
    case RequestError::InvalidHeaderValue:
      return {400, "Bad Request: invalid header value", "400 Bad Request: invalid header value"};
    case RequestError::MalformedHost:
      return {400, "Bad Request: malformed Host header", "400 Bad Request: malformed Host header"};
    case RequestError::VersionNotSupported:
      return {505, "HTTP Version Not Supported", "505 HTTP Version Not Supported"};
    case RequestError::None:
    case RequestError::BadRequest:
      break;
  }
  return {400, "Bad Request", "400 Bad Request"};
}

/// What keeps a text inside an HTML attribute value: the five characters that could end the
/// value, open a tag or start a reference.
constexpr HtmlEscaping kAttributeEscaping = makeHtmlEscaping({
    {'&', "&amp;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'"', "&#34;"},
    {'\'', "&#39;"},
});

}  // namespace

void refusal(Response& response, RequestError error) {
  const Refusal reply = refusalFor(error);
  response.setStatus(reply.status);
  response.setReason(reply.reason);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.write(reply.body);
}

void notFound(Response& response) {
  // A length set for other content would be wrong for this body.
  response.removeHeader("Content-Length");
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setStatus(404);
  response.write("404 page not found\n");
}

void cleaningRedirect(Response& response, std::string_view method, std::string_view location) {
  response.setHeader("Location", location);
  const bool get = method == "GET";
  if (get || method == "HEAD") response.setHeader("Content-Type", "text/html; charset=utf-8");
  response.setStatus(307);
  // The short note is for old user agents that do not follow a 307 by themselves (RFC 9110
  // 15.4.8); a HEAD reply has no body and other methods do not show one.
  if (get) {
    std::string note = "<a href=\"";
    appendEscaped(note, location, kAttributeEscaping);
    note += "\">Temporary Redirect</a>.\n\n";
    response.write(note);
  }
}

}  // namespace cfs::http
