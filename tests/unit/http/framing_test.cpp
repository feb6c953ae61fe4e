/*
 * Checks how a response is put on the wire: the order of its fields, how its body is delimited and
 * whether the connection stays open. Each test fills a Response, directly or through the router
 * and the ready-made replies, and wireOf turns it into bytes for a parsed request. Some tests
 * compare those bytes whole through frameToWire(); others use frame(), which splits head from body
 * and undoes chunks, and look up single fields with fieldOf(). The expected Date is a constant, so
 * the whole comparisons rely on wireOf using one fixed moment.
 */
#include "http/framing.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "http/replies.hpp"
#include "http/request_parser.hpp"
#include "http/router.hpp"
#include "support/http_wire.hpp"

namespace cfs::http {
namespace {

using cfs::testing::answer;
using cfs::testing::requestFrom;
using cfs::testing::wireOf;

// The requests differ in what decides persistence: 1.1 stays open unless it asks to close, while
// 1.0 closes unless it asks for keep-alive.
constexpr std::string_view kGet11 = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kGet10 = "GET / HTTP/1.0\r\n\r\n";
constexpr std::string_view kGet10KeepAlive = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kHead11 = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kHead10KeepAlive = "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
constexpr std::string_view kClose11 = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

/// The value of the field `name` in `head`, "-" when absent, "twice" when repeated.
std::string fieldOf(const std::string& head, std::string_view name) {
  std::string found = "-";
  // The search starts behind the status line. The head must end with its empty line, as frame()
  // cuts it, so that a line end is found for each line and the last step lands just on the end.
  std::size_t at = head.find("\r\n") + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string line = head.substr(at, end - at);
    // A match at position 0 means the line starts with the name, so a name inside another field's
    // value does not count. The comparison minds case, so names must be asked for as they are
    // written on the wire.
    if (line.rfind(std::string(name) + ": ", 0) == 0) {
      found = found == "-" ? line.substr(name.size() + 2) : "twice";
    }
    at = end + 2;
  }
  return found;
}

/// A response as it went on the wire: the head, the body bytes it carried (chunks decoded),
/// and whether the connection closes after it.
struct Framed {
  std::string head;
  std::string body;
  bool closeAfter = false;
};

Framed frame(std::string_view requestHead, Response& response,
             RequestBodyOutcome body = RequestBodyOutcome::Read) {
  const Request request = requestFrom(requestHead);
  const cfs::testing::Wire wire = wireOf(&request, response, body);
  Framed out;
  // The 4 keeps the empty line with the head, where fieldOf() needs it, and makes the rest pure
  // body.
  const std::size_t headEnd = wire.bytes.find("\r\n\r\n") + 4;
  out.head = wire.bytes.substr(0, headEnd);
  out.body = wire.bytes.substr(headEnd);
  // Chunks are undone only when the head announces them, so a chunked body without its field would
  // show up as extra bytes. The complete flag catches a body that lacks its last chunk.
  if (fieldOf(out.head, "Transfer-Encoding") == "chunked") {
    bool complete = false;
    out.body = cfs::testing::dechunk(out.body, complete);
    EXPECT_TRUE(complete);
  }
  out.closeAfter = wire.closeAfter;
  return out;
}

std::string frameToWire(std::string_view requestHead, Response& response,
                        RequestBodyOutcome body = RequestBodyOutcome::Read) {
  const Request request = requestFrom(requestHead);
  return wireOf(&request, response, body).bytes;
}

// Sets a Content-Type so that none has to be derived from the body. A size of 0 still calls write,
// with an empty string.
Response bodyOf(std::size_t size) {
  Response response;
  response.setHeader("Content-Type", "text/plain");
  response.write(std::string(size, 'x'));
  return response;
}

// The name x-b goes out as X-B. The handler's three fields come first in order of name, and only
// then the Date and Content-Length that the layer adds.
TEST(Framing, WritesHandlerFieldsSortedThenTheLayerFields) {
  Response response;
  response.setHeader("x-b", "2");
  response.setHeader("Content-Type", "text/plain");
  response.setHeader("A-Field", "1");
  response.write("hi");
  EXPECT_EQ(frameToWire(kGet11, response),
            "HTTP/1.1 200 OK\r\nA-Field: 1\r\nContent-Type: text/plain\r\nX-B: 2\r\n"
            "Date: Tue, 15 Dec 2026 06:38:30 GMT\r\nContent-Length: 2\r\n\r\nhi");
}

TEST(Framing, OrdersDateLengthTypeConnectionAndCoding) {
  // No type is set here, so the layer derives it from the body: the doctype gives HTML, and the
  // run of x below gives plain text. The length of 19 stands ahead of the derived type.
  Response small;
  small.write("<!doctype html><p>x");
  EXPECT_EQ(frameToWire(kClose11, small),
            "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 06:38:30 GMT\r\nContent-Length: 19\r\n"
            "Content-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
            "<!doctype html><p>x");

  Response large;
  const std::string body(2049, 'x');
  large.write(body);
  EXPECT_EQ(frameToWire(kClose11, large),
            "HTTP/1.1 200 OK\r\nDate: Tue, 15 Dec 2026 06:38:30 GMT\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
            "Transfer-Encoding: chunked\r\n\r\n801\r\n" +
                body + "\r\n0\r\n\r\n");
}

// The expected fields are given as fieldOf() returns them, with a dash for an absent one. The
// bytes sent differ from bodySize for HEAD, which carries no body.
struct Length {
  std::string_view name, request;
  std::size_t bodySize;
  std::string_view contentLength, transferEncoding, connection;
  std::size_t sent;
  bool closeAfter;
};

// Up to 2048 bytes the length is announced. At 2049 a 1.1 response is chunked, but 1.0 has no
// chunks, so the close must mark the end and a wish for keep-alive is overruled. HEAD over the
// limit announces neither and still stays open, since there is no body whose end must be marked.
// With nothing written, HEAD leaves the length out where GET says 0.
constexpr Length kLengths[] = {
    {"1.1 at the limit", kGet11, 2048, "2048", "-", "-", 2048, false},
    {"1.1 over the limit", kGet11, 2049, "-", "chunked", "-", 2049, false},
    {"1.1 empty body", kGet11, 0, "0", "-", "-", 0, false},
    {"1.0 at the limit", kGet10, 2048, "2048", "-", "-", 2048, true},
    {"1.0 over the limit", kGet10, 2049, "-", "-", "-", 2049, true},
    {"1.0 keep-alive with a length", kGet10KeepAlive, 2048, "2048", "-", "keep-alive", 2048, false},
    {"1.0 keep-alive with an empty body", kGet10KeepAlive, 0, "0", "-", "keep-alive", 0, false},
    {"1.0 keep-alive without a length", kGet10KeepAlive, 2049, "-", "-", "-", 2049, true},
    {"HEAD with nothing written", kHead11, 0, "-", "-", "-", 0, false},
    {"HEAD with a short body", kHead11, 5, "5", "-", "-", 0, false},
    {"HEAD at the limit", kHead11, 2048, "2048", "-", "-", 0, false},
    {"HEAD over the limit", kHead11, 2049, "-", "-", "-", 0, false},
    {"1.0 keep-alive HEAD with nothing written", kHead10KeepAlive, 0, "-", "-", "keep-alive", 0,
     false},
    {"1.0 keep-alive HEAD over the limit", kHead10KeepAlive, 2049, "-", "-", "keep-alive", 0,
     false},
};

TEST(Framing, DelimitsTheBodyByLengthChunksOrClose) {
  for (const Length& c : kLengths) {
    SCOPED_TRACE(c.name);
    Response response = bodyOf(c.bodySize);
    const Framed framed = frame(c.request, response);
    EXPECT_EQ(fieldOf(framed.head, "Content-Length"), c.contentLength);
    EXPECT_EQ(fieldOf(framed.head, "Transfer-Encoding"), c.transferEncoding);
    EXPECT_EQ(fieldOf(framed.head, "Connection"), c.connection);
    EXPECT_EQ(framed.body.size(), c.sent);
    EXPECT_EQ(framed.closeAfter, c.closeAfter);
  }
}

// An empty handlerConnection means that the handler sets no Connection field at all.
struct Closing {
  std::string_view name, request, handlerConnection;
  RequestBodyOutcome body;
  std::string_view connection;
  bool closeAfter;
};

constexpr Closing kClosing[] = {
    {"1.1 persists", kGet11, "", RequestBodyOutcome::Read, "-", false},
    {"1.1 asks to close", kClose11, "", RequestBodyOutcome::Read, "close", true},
    {"handler closes", kGet11, "close", RequestBodyOutcome::Read, "close", true},
    {"handler keep-alive gives way", kClose11, "keep-alive", RequestBodyOutcome::Read, "close",
     true},
    {"handler with another option", kGet11, "upgrade", RequestBodyOutcome::Read, "upgrade", false},
    {"connection decides to close", kGet11, "", RequestBodyOutcome::Unreadable, "close", true},
    {"1.0 closes silently", kGet10, "", RequestBodyOutcome::Read, "-", true},
    {"1.0 closes silently on request of the connection", kGet10KeepAlive, "",
     RequestBodyOutcome::Unreadable, "-", true},
    {"1.0 told when forced", kGet10KeepAlive, "", RequestBodyOutcome::TooLargeToRead, "close",
     true},
    {"forced close replaces the handler's field", kGet11, "close",
     RequestBodyOutcome::TooLargeToRead, "close", true},
    {"1.0 keep-alive but the handler closes", kGet10KeepAlive, "close", RequestBodyOutcome::Read,
     "close", true},
    {"1.0 keep-alive with the handler's own field", kGet10KeepAlive, "Keep-Alive",
     RequestBodyOutcome::Read, "Keep-Alive", false},
    {"length and chunked both sent",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "",
     RequestBodyOutcome::Read, "close", true},
};

TEST(Framing, DecidesWhetherTheConnectionStays) {
  for (const Closing& c : kClosing) {
    SCOPED_TRACE(c.name);
    // Three bytes always fit under the length limit, so no row closes merely because the end of
    // its body could not be marked.
    Response response = bodyOf(3);
    if (!c.handlerConnection.empty()) response.setHeader("Connection", c.handlerConnection);
    const Framed framed = frame(c.request, response, c.body);
    EXPECT_EQ(fieldOf(framed.head, "Connection"), c.connection);
    EXPECT_EQ(framed.closeAfter, c.closeAfter);
  }
}

TEST(Framing, FramesTheAsteriskReplies) {
  Router router;
  Response options;
  answer(router, options, requestFrom("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Content-Length stands before Date, among the handler's fields, so the reply set it itself. In
  // the 400 below it follows Date and comes from the layer, while Connection: close is the reply's
  // own and makes the connection close.
  EXPECT_EQ(frameToWire("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", options),
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: Tue, 15 Dec 2026 06:38:30 GMT\r\n\r\n");

  Response get;
  answer(router, get, requestFrom("GET * HTTP/1.1\r\nHost: x\r\n\r\n"));
  const Framed framed = frame("GET * HTTP/1.1\r\nHost: x\r\n\r\n", get);
  EXPECT_EQ(framed.head,
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"
            "Date: Tue, 15 Dec 2026 06:38:30 GMT\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(framed.closeAfter);
}

TEST(Framing, FramesTheRedirectForEachMethod) {
  // The reply to HEAD names a type but no length, as nothing was written. The one to POST has no
  // type and gets a length of 0. Both keep the query in Location.
  Response head;
  cleaningRedirect(head, "HEAD", "/logs?n=5");
  EXPECT_EQ(frameToWire("HEAD //logs?n=5 HTTP/1.1\r\nHost: x\r\n\r\n", head),
            "HTTP/1.1 307 Temporary Redirect\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: /logs?n=5\r\nDate: Tue, 15 Dec 2026 06:38:30 GMT\r\n\r\n");
  Response post;
  cleaningRedirect(post, "POST", "/logs?n=5");
  EXPECT_EQ(frameToWire("POST //logs?n=5 HTTP/1.1\r\nHost: x\r\n\r\n", post),
            "HTTP/1.1 307 Temporary Redirect\r\nLocation: /logs?n=5\r\n"
            "Date: Tue, 15 Dec 2026 06:38:30 GMT\r\nContent-Length: 0\r\n\r\n");
}

// The status line takes the request's version. No Connection field is expected, since 1.0 closes
// without being told, and the 19 bytes include the final line feed.
TEST(Framing, AnswersHttp10WithHttp10) {
  Response response;
  notFound(response);
  EXPECT_EQ(frameToWire(kGet10, response),
            "HTTP/1.0 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "X-Content-Type-Options: nosniff\r\nDate: Tue, 15 Dec 2026 06:38:30 GMT\r\n"
            "Content-Length: 19\r\n\r\n404 page not found\n");
}

TEST(Framing, KeepsWhatTheHandlerSetItself) {
  Response response;
  response.setHeader("Date", "handler's date");
  // Setting an empty value differs from setting none: the field goes out empty and keeps the layer
  // from deriving a type from the body.
  response.setHeader("Content-Type", "");
  response.write("x");
  const std::string bytes = frameToWire(kGet11, response);
  EXPECT_EQ(bytes,
            "HTTP/1.1 200 OK\r\nContent-Type: \r\nDate: handler's date\r\nContent-Length: 1\r\n"
            "\r\nx");
}

TEST(Framing, HonoursTheHandlersLength) {
  // 3000 bytes would be chunked without the handler's length; a length that is given and matches
  // is sent instead.
  Response large = bodyOf(3000);
  large.setHeader("Content-Length", "3000");
  Framed framed = frame(kGet11, large);
  EXPECT_EQ(fieldOf(framed.head, "Content-Length"), "3000");
  EXPECT_EQ(fieldOf(framed.head, "Transfer-Encoding"), "-");
  EXPECT_EQ(framed.body.size(), 3000u);

  // 10 bytes are promised and 3 sent, so a client would take the next response for the missing 7.
  // Only closing ends this one.
  Response shortBody = bodyOf(3);
  shortBody.setHeader("Content-Length", "10");
  framed = frame(kGet11, shortBody);
  EXPECT_TRUE(framed.closeAfter);

  // A length that is no number is dropped, and the layer counts the 3 bytes itself.
  Response invalid = bodyOf(3);
  invalid.setHeader("Content-Length", "ten");
  framed = frame(kGet11, invalid);
  EXPECT_EQ(fieldOf(framed.head, "Content-Length"), "3");
}

TEST(Framing, NeverLetsAValueOrNameBreakTheHead) {
  Response response = bodyOf(1);
  // CR and LF each become a blank and the outer blanks are trimmed, which leaves two blanks
  // between a and Injected, all in one line.
  response.setHeader("X-A", " a\r\nInjected: 1\n ");
  // A blank cannot stand in a field name, so the whole field is left out rather than mended. The
  // handler's Transfer-Encoding below is left out as well, because the layer alone decides the
  // coding.
  response.setHeader("Bad Name", "v");
  response.setHeader("Transfer-Encoding", "gzip");
  const std::string head = frame(kGet11, response).head;
  EXPECT_EQ(fieldOf(head, "X-A"), "a  Injected: 1");
  EXPECT_EQ(head.find("Bad Name"), std::string::npos);
  EXPECT_EQ(fieldOf(head, "Transfer-Encoding"), "-");
}

// The five bytes written are dropped and no length is sent. A 204 ends with its head, so the
// connection can stay open.
TEST(Framing, SendsNoBodyWithNoContentStatuses) {
  Response response = bodyOf(5);
  response.setStatus(204);
  const Framed framed = frame(kGet11, response);
  EXPECT_EQ(fieldOf(framed.head, "Content-Length"), "-");
  EXPECT_TRUE(framed.body.empty());
  EXPECT_FALSE(framed.closeAfter);
}

TEST(Framing, NamesUnknownStatusCodes) {
  Response response;
  // A code without a known phrase gets one made from the number, so the status line still has all
  // its parts.
  response.setStatus(599);
  const std::string head = frame(kGet11, response).head;
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 599 status code 599");
}

}  // namespace
}  // namespace cfs::http
