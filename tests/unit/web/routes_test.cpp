/*
 * Calls the page, status and log handlers directly on an App whose paths lie in a temporary
 * directory, then inspects the response they fill. A test first writes or names the run log, then
 * builds a request, calls one handler and compares status, headers and body. No server or router
 * takes part, so a handler can be given a path or method it would not normally see. The log file
 * set in app_ is the main input that the tests vary.
 */
#include "web/routes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/http_wire.hpp"
#include "support/temp_dir.hpp"

namespace cfs {
namespace {

// A package directory of its own per test; the handlers see only what a test writes into it.
class Routes : public ::testing::Test {
 protected:
  // These lines only name paths. No test here writes a pid file or a binary, which is why the page
  // and the JSON report the unconfigured, stopped state with an empty PID.
  Routes() {
    app_.pkgDir = dir_.file("pkg");
    app_.pidPath = dir_.file("pkg/app/cache/cloudflared.pid");
    app_.binPath = dir_.file("pkg/bin/cloudflared");
  }

  // Writes the file and points app_ at it in one step, so it has to run before the handler is
  // called.
  void writeRunLog(std::string_view content) { app_.runLog = dir_.write("run.log", content); }

  static http::Request requestFor(std::string path, std::string rawQuery = "") {
    http::Request request;
    request.method = "GET";
    request.path = std::move(path);
    // Copies from request.path because the parameter has already been moved from. The path is not
    // escaped here, so callers should pass one that needs no escaping.
    request.escapedPath = request.path;
    request.rawQuery = std::move(rawQuery);
    // The question mark appears only with a query: "/" and "n=5" give "/?n=5", while "/" alone
    // stays "/".
    request.target = request.path + (request.rawQuery.empty() ? "" : "?" + request.rawQuery);
    return request;
  }

  // Declared before app_, so the directory exists first and is destroyed last. GoogleTest builds a
  // new fixture for each test, so no log carries over.
  testing::TempDir dir_;
  App app_;
};

// Lines "line <first>" to "line <last>", each followed by a line feed.
std::string numberedLines(int first, int last) {
  // Both ends are included: 2000 to 2000 gives one line, and a first above last gives an empty
  // text.
  std::string text;
  for (int i = first; i <= last; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

TEST_F(Routes, AnswersEveryPathButTheRootWithNotFound) {
  // Near misses of real paths: a trailing slash or a doubled root slash is not normalized to a
  // page that exists.
  for (const char* path : {"/index.html", "/status", "/api/status/", "//"}) {
    SCOPED_TRACE(path);
    http::Response response;
    servePage(app_, response, requestFor(path));
    EXPECT_EQ(response.status(), 404);
    EXPECT_EQ(cfs::testing::bodyOf(response), "404 page not found\n");
    // ASSERT rather than EXPECT, because the next line dereferences the pointer; a missing header
    // ends the test here.
    ASSERT_NE(response.header("Content-Type"), nullptr);
    EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
    ASSERT_NE(response.header("X-Content-Type-Options"), nullptr);
    EXPECT_EQ(*response.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(Routes, ServesThePageForTheRootWhateverTheQueryAndMethod) {
  writeRunLog("x<1 && y>2\n");
  http::Request request = requestFor("/", "n=5");
  request.method = "POST";
  http::Response response;
  servePage(app_, response, request);

  EXPECT_EQ(response.status(), 200);
  // The HTTP layer derives text/html from the document type; the handler leaves it unset.
  EXPECT_EQ(response.header("Content-Type"), nullptr);
  const std::string& body = cfs::testing::bodyOf(response);
  // Only the start, the end and one fragment are compared, so the parts of the page that vary
  // between runs, such as the time, do not matter.
  EXPECT_TRUE(body.starts_with("<!doctype html>"));
  EXPECT_TRUE(body.ends_with("<pre>x&lt;1 &amp;&amp; y&gt;2\n</pre></div></div></body></html>"));
  EXPECT_NE(body.find("<b class=\"bad\">未配置</b><div>PID </div><div>未配置</div>"),
            std::string::npos);
}

TEST_F(Routes, ServesTheSnapshotAsJsonWhateverTheRequest) {
  writeRunLog("one\r\ntwo <b>\n");
  http::Response response;
  // A type set beforehand must be replaced, not joined by a second one; the header count of 1
  // below shows that.
  response.setHeader("Content-Type", "text/html");
  // Neither the path nor n=1 has an effect: both log lines still appear in last_log.
  serveStatus(app_, response, requestFor("/elsewhere", "n=1"));

  EXPECT_EQ(response.status(), 200);
  ASSERT_NE(response.header("Content-Type"), nullptr);
  EXPECT_EQ(*response.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.headers().size(), 1u);
  const std::string& body = cfs::testing::bodyOf(response);
  EXPECT_TRUE(body.starts_with("{\"now\":\"")) << body;
  EXPECT_NE(body.find(",\"configured\":false,\"running\":false,\"pid\":\"\","
                      "\"detail\":\"未配置\","),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with(
      ",\"metrics\":\"127.0.0.1:20002\",\"last_log\":[\"one\",\"two \\u003cb\\u003e\"]}\n"))
      << body;
}

// Which query asks for how many lines is the query's own table (query_test.cpp); these rows
// show that the count reaches the tail: the default, the smallest and the largest.
TEST_F(Routes, SendsAsManyLogLinesAsTheQueryAsks) {
  // Twice the largest count, so every row has to cut. The first line sent is 2000 - count + 1: the
  // default 300 starts at 1701, and 1000 starts at 1001.
  writeRunLog(numberedLines(1, 2000));
  struct Case {
    std::string query;
    int first, last;
  };
  const Case cases[] = {
      {"", 1701, 2000},
      {"n=1", 2000, 2000},
      {"n=1000", 1001, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::Response response;
    serveLogs(app_, response, requestFor("/logs", c.query));
    EXPECT_EQ(response.status(), 200);
    ASSERT_NE(response.header("Content-Type"), nullptr);
    EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(cfs::testing::bodyOf(response), numberedLines(c.first, c.last));
  }
}

TEST_F(Routes, SendsAShortLogWhole) {
  // Ten lines against a request for 50: the tail stops at the start of the file without padding or
  // an error.
  writeRunLog(numberedLines(1, 10));
  http::Response response;
  serveLogs(app_, response, requestFor("/logs", "n=50"));
  EXPECT_EQ(cfs::testing::bodyOf(response), numberedLines(1, 10));
}

TEST_F(Routes, SendsLogBytesUnchangedWithALineFeedAfterEachLine) {
  // Markup and invalid UTF-8 pass through unescaped, unlike in the page and the JSON. The empty
  // line is kept, and the unfinished last line gains a line feed.
  writeRunLog("a<b> & \"c\"\n\xFF\xE4\xB8\n\nlast without end");
  http::Response response;
  serveLogs(app_, response, requestFor("/logs"));
  EXPECT_EQ(cfs::testing::bodyOf(response), "a<b> & \"c\"\n\xFF\xE4\xB8\n\nlast without end\n");
}

TEST_F(Routes, SendsAnEmptyBodyWithoutARunLog) {
  const std::string missing = dir_.file("missing.log");
  // Covers both an unset log path and a path with no file behind it; each gives status 200 and an
  // empty body, not an error.
  for (const std::string& runLog : {std::string(), missing}) {
    SCOPED_TRACE(runLog);
    app_.runLog = runLog;
    http::Response response;
    response.setHeader("Content-Type", "text/html");
    serveLogs(app_, response, requestFor("/logs", "n=5"));
    EXPECT_EQ(response.status(), 200);
    ASSERT_NE(response.header("Content-Type"), nullptr);
    EXPECT_EQ(*response.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers().size(), 1u);
    EXPECT_EQ(cfs::testing::bodyOf(response), "");
  }
}

}  // namespace
}  // namespace cfs
