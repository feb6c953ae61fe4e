#include "http/replies.hpp"

#include <gtest/gtest.h>

#include "support/http_wire.hpp"

namespace cfs::http {
namespace {

struct Refusal {
  RequestError error;
  std::string_view status, body;
};

constexpr Refusal kRefusals[] = {
    {RequestError::HeadTooLarge, "431 Request Header Fields Too Large",
     "431 Request Header Fields Too Large"},
    {RequestError::UnsupportedTransferEncoding, "501 Not Implemented",
     "Unsupported transfer encoding"},
    {RequestError::MissingHost, "400 Bad Request: missing required Host header",
     "400 Bad Request: missing required Host header"},
    {RequestError::InvalidHeaderName, "400 Bad Request: invalid header name",
     "400 Bad Request: invalid header name"},
    {RequestError::InvalidHeaderValue, "400 Bad Request: invalid header value",
     "400 Bad Request: invalid header value"},
    {RequestError::MalformedHost, "400 Bad Request: malformed Host header",
     "400 Bad Request: malformed Host header"},
    {RequestError::VersionNotSupported, "505 HTTP Version Not Supported",
     "505 HTTP Version Not Supported"},
    {RequestError::BadRequest, "400 Bad Request", "400 Bad Request"},
};

TEST(Replies, BuildsEachRefusalByteForByte) {
  for (const Refusal& c : kRefusals) {
    SCOPED_TRACE(c.status);
    const std::string want = "HTTP/1.1 " + std::string(c.status) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                             "Connection: close\r\n\r\n" +
                             std::string(c.body);
    Response response;
    refusal(response, c.error);
    const cfs::testing::Wire wire = cfs::testing::wireOf(nullptr, response);
    EXPECT_EQ(wire.bytes, want);
    EXPECT_TRUE(wire.closeAfter);
  }
}

TEST(Replies, NotFoundReplacesWhatTheHandlerSet) {
  Response response;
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
