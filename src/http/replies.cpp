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

struct StatusName {
  int code;
  std::string_view text;
};

// The reason phrases of RFC 9110 section 15 and the registry's later additions.
constexpr StatusName kStatusNames[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

void refusal(Response& response, RequestError error) {
  const Refusal refusal = refusalFor(error);
  response.setStatus(refusal.status);
  response.setReason(refusal.reason);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.write(refusal.body);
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

std::string_view statusText(int status) noexcept {
  for (const StatusName& name : kStatusNames) {
    if (name.code == status) return name.text;
  }
  return {};
}

}  // namespace cfs::http
