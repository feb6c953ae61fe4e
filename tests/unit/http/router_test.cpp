#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>

#include "http/request_parser.hpp"
#include "support/http_wire.hpp"

namespace cfs::http {
namespace {

using cfs::testing::answer;
using cfs::testing::bodyOf;
using cfs::testing::requestFor;

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The handler owns a copy of the name, because it runs long after the constructor's argument
    // is gone. Writing that name as the body lets a test tell which handler ran.
    const auto named = [](std::string name) {
      return [name](Response& response, const Request&) { response.write(name); };
    };
    router_.add("/", named("page"));
    router_.add("/api/status", named("status"));
    router_.add("/logs", named("logs"));
  }

  /// The handler that ran, or the status and Location of the layer's own reply.
  std::string outcome(std::string_view requestLine) {
    Response response;
    answer(router_, response, requestFor(requestLine));
    const std::string body = bodyOf(response);
    if (response.status() == 200 && !body.empty()) return body;
    std::string text = std::to_string(response.status());
    if (const std::string* location = response.header("Location")) text += " " + *location;
    return text;
  }

  Router router_;
};

struct Case {
  std::string_view name, requestLine, want;
};

// POST /x/../logs?n=5 cleans to /logs, which differs from what was sent, so the answer is a 307
// with the query put back. In /%2e%2e/logs the dots are still escaped during cleaning, so nothing
// changes and the path falls to "/". %73 decodes to s inside its segment and matches /api/status,
// but %2F does not split a segment, so /api%2Fstatus misses it.
constexpr Case kRoutes[] = {
    {"root", "GET / HTTP/1.1", "page"},
    {"status", "GET /api/status HTTP/1.1", "status"},
    {"logs with a query", "GET /logs?n=5 HTTP/1.1", "logs"},
    {"any method reaches a handler", "DELETE /api/status HTTP/1.1", "status"},
    {"OPTIONS on a path", "OPTIONS /logs HTTP/1.1", "logs"},
    {"trailing slash is another path", "GET /logs/ HTTP/1.1", "page"},
    {"prefix of a pattern", "GET /api HTTP/1.1", "page"},
    {"longer than a pattern", "GET /api/status/x HTTP/1.1", "page"},
    {"unknown path", "GET /favicon.ico HTTP/1.1", "page"},
    {"escaped letter in a segment", "GET /api/%73tatus HTTP/1.1", "status"},
    {"escaped slash joins segments", "GET /api%2Fstatus HTTP/1.1", "page"},
    {"escaped dots are no dot elements", "GET /%2e%2e/logs HTTP/1.1", "page"},
    {"absolute-form path", "GET http://other/logs HTTP/1.1", "logs"},
    // Cleaning redirects.
    {"double slash", "GET //logs?n=5 HTTP/1.1", "307 /logs?n=5"},
    {"dot element", "GET /./api/status HTTP/1.1", "307 /api/status"},
    {"dot-dot element", "POST /x/../logs?n=5 HTTP/1.1", "307 /logs?n=5"},
    {"trailing dot", "GET /logs/. HTTP/1.1", "307 /logs"},
    {"dot-dot above the root", "GET /.. HTTP/1.1", "307 /"},
    {"trailing slash kept", "GET /logs/./ HTTP/1.1", "307 /logs/"},
    {"escapes kept in the location", "GET /a/../%41%2F? HTTP/1.1", "307 /%41%2F"},
    {"empty path", "GET http://h?x=1 HTTP/1.1", "307 /?x=1"},
    // CONNECT is matched as sent.
    {"CONNECT host and port", "CONNECT h:443 HTTP/1.1", "404"},
    {"CONNECT path", "CONNECT /logs HTTP/1.1", "logs"},
    {"CONNECT unclean path", "CONNECT //logs HTTP/1.1", "page"},
    {"CONNECT dot element", "CONNECT /./logs HTTP/1.1", "page"},
    // Asterisk.
    {"OPTIONS asterisk", "OPTIONS * HTTP/1.1", "200"},
    {"GET asterisk", "GET * HTTP/1.1", "400"},
    {"CONNECT asterisk", "CONNECT * HTTP/1.1", "400"},
};

TEST_F(RouterTest, DispatchesCleansAndAnswersByItself) {
  for (const Case& c : kRoutes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.requestLine), c.want);
  }
}

TEST_F(RouterTest, AnswersOptionsAsteriskWithAnEmptyLength) {
  Response response;
  answer(router_, response, requestFor("OPTIONS * HTTP/1.1"));
  EXPECT_EQ(response.status(), 200);
  ASSERT_NE(response.header("Content-Length"), nullptr);
  EXPECT_EQ(*response.header("Content-Length"), "0");
  EXPECT_EQ(bodyOf(response), "");
}

TEST_F(RouterTest, ClosesAfterOtherAsteriskRequestsFromHttp11) {
  struct Asterisk {
    std::string_view name, input;
    bool close;
  };
  const Asterisk cases[] = {
      {"1.1", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", true},
      {"1.0", "GET * HTTP/1.0\r\n\r\n", false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", true},
  };
  for (const Asterisk& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_EQ(parseRequestHead(c.input, request).state, ParseState::Complete);
    Response response;
    answer(router_, response, request);
    EXPECT_EQ(response.status(), 400);
    EXPECT_EQ(bodyOf(response), "");
    const std::string* connection = response.header("Connection");
    EXPECT_EQ(connection != nullptr && *connection == "close", c.close);
  }
}

TEST_F(RouterTest, SendsTheRouterNotFoundForConnectToAHost) {
  Response response;
  answer(router_, response, requestFor("CONNECT example.com:443 HTTP/1.1"));
  EXPECT_EQ(response.status(), 404);
  EXPECT_EQ(bodyOf(response), "404 page not found\n");
  EXPECT_EQ(*response.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(RouterTest, RunsNoHandlerForARedirect) {
  Response response;
  answer(router_, response, requestFor("GET //logs?n=5 HTTP/1.1"));
  EXPECT_EQ(response.status(), 307);
  EXPECT_EQ(bodyOf(response), "<a href=\"/logs?n=5\">Temporary Redirect</a>.\n\n");
}

TEST(Router, PrefersTheLongestSubtree) {
  Router router;
  router.add("/", [](Response& r, const Request&) { r.write("root"); });
  router.add("/a/", [](Response& r, const Request&) { r.write("a"); });
  for (const auto& [line, want] :
       {std::pair{"GET /a/b HTTP/1.1", "a"}, std::pair{"GET /a/ HTTP/1.1", "a"},
        std::pair{"GET /a HTTP/1.1", "root"}}) {
    SCOPED_TRACE(line);
    Response response;
    answer(router, response, requestFor(line));
    EXPECT_EQ(bodyOf(response), want);
  }
}

struct Cleaning {
  std::string_view escapedPath, want;
};

// In /a/../../b the first dot-dot removes a and the second finds nothing above the root, which
// leaves /b. A slash at the end survives, as in //a//b//, but a final dot or dot-dot leaves none:
// /a/./b/. gives /a/b.
constexpr Cleaning kCleaning[] = {
    {"", "/"},
    {"/", "/"},
    {"a/b", "/a/b"},
    {"//a//b//", "/a/b/"},
    {"/a/./b/.", "/a/b"},
    {"/a/../../b", "/b"},
    {"/../", "/"},
    {"/a/b/..", "/a"},
    {"/%2e%2e/a", "/%2e%2e/a"},
};

TEST(CleanRequestPath, CleansLexicallyKeepingATrailingSlash) {
  for (const Cleaning& c : kCleaning) {
    SCOPED_TRACE(c.escapedPath);
    EXPECT_EQ(cleanRequestPath(c.escapedPath), c.want);
  }
}

}  // namespace
}  // namespace cfs::http
