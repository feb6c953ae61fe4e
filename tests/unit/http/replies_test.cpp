/*
 * Checks the ready-made replies: refusals of heads that cannot be read, the 404 page and the
 * redirect to a cleaned path. A refusal is tested from end to end, as parseRequestHead yields the
 * error, refusal() turns it into a Response and wireOf gives the bytes sent. The other replies are
 * read from the Response itself, by status, fields and body.
 */
#include "http/replies.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/request_parser.hpp"
#include "support/http_wire.hpp"

namespace cfs::http {
namespace {

// Bytes in, bytes out: a head the parser refuses, and the exact reply it gets.
struct Refused {
  // Views of string literals, so the table can be constexpr and owns nothing.
  std::string_view name, head, reply;
};

constexpr Refused kRefused[] = {
    {"no Host", "GET / HTTP/1.1\r\n\r\n",
     "HTTP/1.1 400 Bad Request: missing required Host header\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request: missing required Host header"},
    {"field name", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: 1\r\n\r\n",
     "HTTP/1.1 400 Bad Request: invalid header name\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request: invalid header name"},
    {"field value", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x01b\r\n\r\n",
     "HTTP/1.1 400 Bad Request: invalid header value\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request: invalid header value"},
    {"Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
     "HTTP/1.1 400 Bad Request: malformed Host header\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request: malformed Host header"},
    {"coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     "HTTP/1.1 501 Not Implemented\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "Unsupported transfer encoding"},
    {"version", "GET / HTTP/1.2\r\nHost: x\r\n\r\n",
     "HTTP/1.1 505 HTTP Version Not Supported\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "505 HTTP Version Not Supported"},
    {"escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\n"
     "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
     "400 Bad Request"},
};

TEST(Replies, RefusesEachUnreadableHeadByteForByte) {
  for (const Refused& c : kRefused) {
    SCOPED_TRACE(c.name);
    Request request;
    const ParseResult parsed = parseRequestHead(c.head, request);
    ASSERT_EQ(parsed.state, ParseState::Error);
    Response response;
    refusal(response, parsed.error);
    // No request is passed, because none could be read. The comparison covers the whole output, so
    // a field added to refusals fails each case until the table is changed too.
    const cfs::testing::Wire wire = cfs::testing::wireOf(nullptr, response);
    EXPECT_EQ(wire.bytes, c.reply);
    EXPECT_TRUE(wire.closeAfter);
  }
}

TEST(Replies, RefusesAHeadTooLargeToRead) {
  Request request;
  // The text before the filler is 28 bytes long, so the head passes the limit by 28 bytes without
  // having ended. The parser must refuse it instead of waiting for more.
  const std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(kMaxHeadBytes, 'a');
  const ParseResult parsed = parseRequestHead(head, request);
  ASSERT_EQ(parsed.state, ParseState::Error);
  Response response;
  refusal(response, parsed.error);
  EXPECT_EQ(cfs::testing::wireOf(nullptr, response).bytes,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
}

TEST(Replies, NotFoundReplacesWhatTheHandlerSet) {
  Response response;
  // A length left over from the handler would misframe the 19 bytes of the 404 body. The content
  // type is set in lower case to show that it is replaced whatever its spelling, not joined by a
  // second field.
  response.setHeader("Content-Length", "99");
  response.setHeader("content-type", "text/html");
  notFound(response);
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(response.header("Content-Length"), nullptr);
  EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(*response.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(cfs::testing::bodyOf(response), "404 page not found\n");
}

TEST(Replies, RedirectsGetWithAnEscapedNote) {
  Response response;
  // The target goes into Location unchanged, while the note escapes it for HTML: < becomes &lt;, '
  // becomes &#39;, & becomes &amp;, > becomes &gt; and \" becomes &#34;. Without that, the quote
  // would end the href attribute early.
  cleaningRedirect(response, "GET", "/a?x=<'&'>\"");
  EXPECT_EQ(response.status(), 307);
  EXPECT_EQ(*response.header("Location"), "/a?x=<'&'>\"");
  EXPECT_EQ(*response.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(cfs::testing::bodyOf(response),
            "<a href=\"/a?x=&lt;&#39;&amp;&#39;&gt;&#34;\">Temporary Redirect</a>.\n\n");
}

TEST(Replies, RedirectsOtherMethodsWithoutABody) {
  struct Case {
    std::string_view method;
    bool contentType;
  };
  // HEAD gets the Content-Type that GET would get, though no note follows; the other methods get
  // neither.
  for (const Case& c : {Case{"HEAD", true}, Case{"POST", false}, Case{"OPTIONS", false}}) {
    SCOPED_TRACE(c.method);
    Response response;
    cleaningRedirect(response, c.method, "/logs?n=5");
    EXPECT_EQ(response.status(), 307);
    EXPECT_EQ(*response.header("Location"), "/logs?n=5");
    EXPECT_EQ(response.header("Content-Type") != nullptr, c.contentType);
    EXPECT_EQ(cfs::testing::bodyOf(response), "");
  }
}

}  // namespace
}  // namespace cfs::http
