// Any bytes as a request head: parsed, dispatched to stub routes, framed. The head must be read
// the same way whatever comes after it and however it is divided among resumed calls, a
// response must frame its body exactly, and the cleaning redirect must lead to a path that is
// not redirected again.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "http/chars.hpp"
#include "http/framing.hpp"
#include "http/http_date.hpp"
#include "http/outgoing_response.hpp"
#include "http/persistence.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "support/head_pieces.hpp"

namespace {

using namespace cfs::http;
using cfs::equalsIgnoreCase;
using cfs::testing::parseInPieces;
using cfs::testing::sameHead;

/// "Sun, 06 Nov 1994 08:49:37 GMT".
const cfs::http::HttpDate kDate = cfs::http::httpDateAt(784111777);

/// Stub routes shaped like the real ones: a page that answers 404 below "/", a JSON route
/// with its own Content-Type and a text route whose body size follows the query, so that
/// bodies on both sides of the buffered limit occur.
Router makeRouter() {
  Router router;
  router.add("/", [](Response& response, const Request& request) {
    if (request.path != "/") {
      response.setStatus(404);
      response.write("404 page not found\n");
      return;
    }
    response.write("<!doctype html><html></html>");
  });
  router.add("/api/status", [](Response& response, const Request&) {
    response.setHeader("Content-Type", "application/json; charset=utf-8");
    response.write("{\"now\":\"\"}\n");
  });
  router.add("/logs", [](Response& response, const Request& request) {
    response.setHeader("Content-Type", "text/plain; charset=utf-8");
    response.write(std::string(request.rawQuery.size() * 97, 'l'));
  });
  return router;
}

const Router& router() {
  static const Router kRouter = makeRouter();
  return kRouter;
}

/// Answers `request` into `response` as the connection does: the router's own reply, or the
/// handler it chose.
void answer(Response& response, const Request& request) {
  if (const RouteHandler* handler = router().route(response, request)) {
    handler->serve(response, request);
  }
}

bool hasControlByte(std::string_view text, bool tabAllowed) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && !(tabAllowed && byte == '\t')) || byte == 0x7f) return true;
  }
  return false;
}

/// The field lines of a complete head, read again from its bytes the plain way: split at each
/// LF, a CR before it dropped, name and trimmed value apart at the first colon.
std::vector<std::pair<std::string_view, std::string_view>> fieldsOf(std::string_view head) {
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  bool requestLineSeen = false;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t lf = head.find('\n', at);
    std::string_view line = head.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!requestLineSeen) {
      requestLineSeen = !line.empty();
      continue;
    }
    if (line.empty()) break;
    const std::size_t colon = line.find(':');
    FUZZ_CHECK(colon != std::string_view::npos);
    fields.emplace_back(line.substr(0, colon), trimBlanks(line.substr(colon + 1)));
  }
  return fields;
}

/// What a completed head promises: a clean target, token names, no line break in a value,
/// one unambiguous body length.
void checkRequest(std::string_view head, const Request& request) {
  FUZZ_CHECK(isToken(request.method));
  FUZZ_CHECK(!hasControlByte(request.target, false));
  FUZZ_CHECK(request.versionMajor == 1 || request.method == "PRI");
  const auto fields = fieldsOf(head);
  FUZZ_CHECK(fields.size() == request.fieldLines);
  std::optional<std::string_view> firstLength, firstCoding;
  std::size_t codings = 0;
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(isToken(name));
    FUZZ_CHECK(!hasControlByte(value, true));
    if (equalsIgnoreCase(name, "Transfer-Encoding")) {
      if (!firstCoding) firstCoding = value;
      ++codings;
    }
    if (equalsIgnoreCase(name, "Content-Length")) {
      if (!firstLength) firstLength = value;
      FUZZ_CHECK(value == *firstLength);
    }
  }
  if (codings > 0 && request.atLeast11()) {
    FUZZ_CHECK(codings == 1 && request.framing == RequestFraming::Chunked);
    FUZZ_CHECK(equalsIgnoreCase(*firstCoding, "chunked"));
    FUZZ_CHECK(request.bothLengthAndChunked == firstLength.has_value());
  } else if (firstLength) {
    FUZZ_CHECK(request.framing == RequestFraming::Length);
    const std::size_t significant = firstLength->find_first_not_of('0');
    const std::string digits =
        significant == std::string::npos ? "0" : std::string(firstLength->substr(significant));
    FUZZ_CHECK(std::to_string(request.contentLength) == digits);
  }
}

/// The field `name` of a framed head, or nullopt; every line must end with CR LF and hold a
/// token name, a colon and a blank.
struct HeadFields {
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string* find(std::string_view name) const {
    for (const auto& [key, value] : fields) {
      if (equalsIgnoreCase(key, name)) return &value;
    }
    return nullptr;
  }
};

HeadFields readFramedHead(std::string_view head) {
  HeadFields out;
  FUZZ_CHECK(head.size() >= 4 && head.substr(head.size() - 4) == "\r\n\r\n");
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (head[i] == '\r') FUZZ_CHECK(i + 1 < head.size() && head[i + 1] == '\n');
    if (head[i] == '\n') FUZZ_CHECK(i > 0 && head[i - 1] == '\r');
  }
  std::size_t at = head.find("\r\n");
  out.statusLine = head.substr(0, at);
  FUZZ_CHECK(out.statusLine.starts_with("HTTP/1.1 ") || out.statusLine.starts_with("HTTP/1.0 "));
  at += 2;
  while (at < head.size() - 2) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view line = head.substr(at, end - at);
    const std::size_t colon = line.find(": ");
    FUZZ_CHECK(colon != std::string_view::npos && isToken(line.substr(0, colon)));
    out.fields.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    at = end + 2;
  }
  return out;
}

/// A response as the connection sends it, its pieces apart: the head, and the body with its
/// chunk framing. The router's replies are short, so they go out in one batch.
struct FramedResponse {
  std::string head, bodyPrefix, body, bodySuffix;
  bool closeAfter = false;
};

FramedResponse frameResponse(const Request& request, Response& response, RequestBodyOutcome body) {
  OutgoingResponse outgoing(&request, response, body, kDate);
  const std::span<const std::string_view> next = outgoing.next();
  const std::vector<std::string_view> pieces(next.begin(), next.end());
  FUZZ_CHECK(!pieces.empty() && outgoing.next().empty());
  FramedResponse framed;
  framed.head = pieces[0];
  framed.closeAfter = outgoing.closeAfter();
  if (pieces.size() == 2) framed.body = pieces[1];
  if (pieces.size() > 2) {
    FUZZ_CHECK(pieces.size() == 5);
    framed.bodyPrefix = pieces[1];
    framed.body = pieces[2];
    framed.bodySuffix = std::string(pieces[3]) + std::string(pieces[4]);
  }
  return framed;
}

void checkFraming(const Request& request, Response& response, const FramedResponse& framed) {
  const HeadFields head = readFramedHead(framed.head);
  const int status = response.status();
  FUZZ_CHECK(head.statusLine.substr(9, 3) == std::to_string(status));
  const bool isHead = request.method == "HEAD";
  const bool noBody = isHead || (status >= 100 && status < 200) || status == 204 || status == 304;
  const std::string* length = head.find("Content-Length");
  const std::string* coding = head.find("Transfer-Encoding");
  FUZZ_CHECK(!(length != nullptr && coding != nullptr));
  if (noBody) {
    FUZZ_CHECK(framed.body.empty() && framed.bodyPrefix.empty() && framed.bodySuffix.empty());
    FUZZ_CHECK(coding == nullptr);
  } else if (length != nullptr) {
    FUZZ_CHECK(*length == std::to_string(framed.body.size()));
    FUZZ_CHECK(framed.bodyPrefix.empty() && framed.bodySuffix.empty());
  } else if (coding != nullptr) {
    FUZZ_CHECK(*coding == "chunked" && request.atLeast11());
    FUZZ_CHECK(std::strtoull(framed.bodyPrefix.c_str(), nullptr, 16) == framed.body.size());
    FUZZ_CHECK(framed.bodySuffix == "\r\n0\r\n\r\n");
  } else {
    // Only the end of the connection can tell where such a body ends.
    FUZZ_CHECK(framed.closeAfter);
  }
  if (!noBody) FUZZ_CHECK(framed.body == response.writtenBody());
  if (request.atLeast11()) {
    const std::string* connection = head.find("Connection");
    FUZZ_CHECK(framed.closeAfter == (connection != nullptr && *connection == "close"));
  }
  if (requestEndsConnection(request) || request.bothLengthAndChunked) FUZZ_CHECK(framed.closeAfter);
}

/// The redirect leads to a clean path: asking for it again is not redirected a second time.
void checkRedirect(const Request& request, Response& response) {
  const std::string* location = response.header("Location");
  FUZZ_CHECK(location != nullptr && !location->empty() && location->front() == '/');
  FUZZ_CHECK(location->find_first_of("\r\n") == std::string::npos);
  const std::string again = request.method + " " + *location + " HTTP/1.1\r\nHost: h\r\n\r\n";
  Request next;
  const ParseResult parsed = parseRequestHead(again, next);
  FUZZ_CHECK(parsed.state == ParseState::Complete);
  FUZZ_CHECK(cleanRequestPath(next.escapedPath) == next.escapedPath);
  FUZZ_CHECK(next.rawQuery == request.rawQuery);
  if (request.method == "GET") {
    // The location inside the note is escaped: it cannot close the attribute or open a tag.
    const std::string& body = response.writtenBody();
    const std::string_view start = "<a href=\"";
    const std::string_view end = "\">Temporary Redirect</a>.\n\n";
    FUZZ_CHECK(body.starts_with(start) && body.ends_with(end));
    const std::string_view inner =
        std::string_view(body).substr(start.size(), body.size() - start.size() - end.size());
    FUZZ_CHECK(inner.find_first_of("<>\"'") == std::string_view::npos);
  }
}

/// The head fed byte by byte, and in pieces whose sizes the input chooses, gets the answer it
/// gets at once.
void checkPieces(std::string_view in, const ParseResult& whole, const Request& request) {
  std::size_t next = 0;
  const auto byInput = [&] {
    return std::size_t{1} + static_cast<unsigned char>(in[next++ % in.size()]) % 64;
  };
  Request byBytes, byChoice;
  const ParseResult results[] = {
      parseInPieces(
          in, byBytes, [] { return std::size_t{1}; }, fuzzCheckRule),
      parseInPieces(in, byChoice, byInput, fuzzCheckRule),
  };
  for (const ParseResult& result : results) {
    FUZZ_CHECK(result.state == whole.state && result.error == whole.error &&
               result.headBytes == whole.headBytes);
  }
  if (whole.state == ParseState::Complete) {
    FUZZ_CHECK(sameHead(byBytes, request) && sameHead(byChoice, request));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Request request;
  const ParseResult result = parseRequestHead(in, request);
  if (!in.empty()) checkPieces(in, result, request);
  if (result.state == ParseState::Error) {
    FUZZ_CHECK(result.error != RequestError::None);
    return 0;
  }
  if (result.state == ParseState::Incomplete) return 0;

  FUZZ_CHECK(result.headBytes > 0 && result.headBytes <= size && in[result.headBytes - 1] == '\n');
  checkRequest(in.substr(0, result.headBytes), request);
  // The head is read the same without the bytes after it, and is not complete one byte short.
  Request alone;
  const ParseResult exact = parseRequestHead(in.substr(0, result.headBytes), alone);
  FUZZ_CHECK(exact.state == ParseState::Complete && exact.headBytes == result.headBytes);
  FUZZ_CHECK(sameHead(request, alone));
  Request cut;
  FUZZ_CHECK(parseRequestHead(in.substr(0, result.headBytes - 1), cut).state ==
             ParseState::Incomplete);

  Response response;
  answer(response, request);
  if (response.status() == 307) checkRedirect(request, response);
  for (const bool closing : {false, true}) {
    const RequestBodyOutcome body =
        closing ? RequestBodyOutcome::TooLargeToRead : RequestBodyOutcome::Read;
    // The connection takes the body it sends, so each framing gets a reply of its own.
    Response sent;
    answer(sent, request);
    const FramedResponse framed = frameResponse(request, sent, body);
    checkFraming(request, response, framed);
    if (closing) FUZZ_CHECK(framed.closeAfter);
  }
  return 0;
}
