// The three routes seen from outside: status JSON, page and log tail, on fixture packages.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "harness.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"

namespace {

using cfs::testing::FakeConnector;
using cfs::testing::TempDir;
using e2e::closingRequest;

// A missing response becomes a text that the tests do not expect, so the comparison fails with
// something readable instead of reading an empty optional.
std::string body(std::uint16_t port, const std::string& target) {
  const auto r = e2e::exchange(port, closingRequest(target));
  return r ? r->body : "<no response>";
}

// The JSON body without its time, which differs from run to run.
std::string withoutNow(std::string json) {
  // A time of another form is left as it is, so the comparison with "T" checks the clock's format
  // too.
  return std::regex_replace(json, std::regex(R"("now":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")"),
                            R"("now":"T")");
}

TEST(StatusRoute, EmptyPackageGivesTheShortBody) {
  TempDir dir;
  // The test writes nothing under this package path, so the answer shows the defaults.
  e2e::Server server({"-pkg", dir.path() + "/pkg"}, {"TZ=UTC"});
  const auto r = e2e::exchange(server.port(), closingRequest("/api/status"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
  // Counted in bytes, before the time is blanked: the clock takes 19, the three characters of the
  // detail nine in UTF-8, and the closing line feed one.
  EXPECT_EQ(r->body.size(), 194u);
  EXPECT_EQ(withoutNow(r->body),
            "{\"now\":\"T\",\"version\":\"\",\"configured\":false,\"running\":false,\"pid\":\"\","
            "\"detail\":\"未配置\",\"cloudflared_version\":\"\",\"registered\":false,"
            "\"metrics\":\"127.0.0.1:20002\",\"last_log\":[]}\n");
}

// The settings files and the process table seen through the binary: the secrets beside the
// package, the connector under the derived paths, the metrics port of the package. Every
// combination of them is the unit tests' (status_test.cpp).
TEST(StatusRoute, ReportsConfiguredRunningAndMetrics) {
  TempDir dir;
  const std::string pkg = dir.path() + "/pkg";
  dir.write("pkg/app/.env", "CLOUDFLARED_METRICS_PORT=9090\n");
  dir.write("config/secrets.env", "CF_TUNNEL_TOKEN=abc\n");
  // Declared before the server and so destroyed after it: the connector object is there for as
  // long as the server is asked.
  FakeConnector connector(pkg + "/app/bin/cloudflared");
  const std::string pid = connector.pidText();
  // The blank and the line feed around the number must not show: the JSON below has the bare
  // digits.
  dir.write("pkg/app/cache/cloudflared.pid", " " + pid + "\n");
  e2e::Server server({"-pkg", pkg});
  const std::string json = body(server.port(), "/api/status");
  // One unbroken piece up to the closing brace, so the order of these members is checked along
  // with their values.
  EXPECT_NE(json.find(R"("configured":true,"running":true,"pid":")" + connector.pidText() +
                      R"(","detail":"Cloudflare Tunnel 运行中","cloudflared_version":"",)"
                      R"("registered":false,"metrics":"127.0.0.1:9090","last_log":[]})"),
            std::string::npos)
      << json;
}

TEST(StatusRoute, VersionRegistrationAndRedactedLog) {
  TempDir dir;
  const std::string token = "eyJ" + std::string(60, 'A');
  const std::string log =
      dir.write("run.log", "start\r\nRegistered tunnel connection connIndex=0\nrun --token " +
                               token + "\nsaw " + token + " <&>\n");
  e2e::Server server({"-pkg", dir.path(), "-log", log, "-version", "\n v1.2 \nsecond"});
  const std::string json = body(server.port(), "/api/status");
  // A raw string: `\n` here is the JSON escape of two characters. This member keeps the whole text
  // of the flag, line breaks included.
  EXPECT_NE(json.find(R"("version":"\n v1.2 \nsecond")"), std::string::npos) << json;
  // From the same text only "v1.2 " remains: the line feed and blank in front are gone, the second
  // line is cut off, and the blank before it stays.
  EXPECT_NE(json.find(R"("cloudflared_version":"v1.2 ")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("registered":true)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("last_log":["start","Registered tunnel connection connIndex=0",)"
                      R"("run --token \u003credacted\u003e",)"
                      R"("saw \u003ctoken-redacted\u003e \u003c\u0026\u003e"]})"),
            std::string::npos)
      << json;
  // Searches the whole body, so members not compared above are covered too.
  EXPECT_EQ(json.find(token), std::string::npos);
}

TEST(PageRoute, ShowsTheThreeStates) {
  struct Case {
    const char* name;
    std::string env;
    bool running;
    std::string label, detail;
  };
  // The last case has no token in its settings, yet expects the running label: a running connector
  // outweighs missing settings.
  const Case cases[] = {
      {"not configured", "", false, R"(<b class="bad">未配置</b>)", "<div>未配置</div>"},
      {"configured", "CF_TUNNEL_TOKEN=t\n", false, R"(<b class="warn">未运行</b>)",
       "<div>已配置但未运行</div>"},
      {"running", "", true, R"(<b class="ok">运行中</b>)", "<div>Cloudflare Tunnel 运行中</div>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("app/.env", c.env);
    // Built in all three cases, though only the last writes a pid file; without that file the page
    // must not say "running".
    FakeConnector connector(dir.path() + "/app/bin/cloudflared");
    if (c.running) dir.write("app/cache/cloudflared.pid", connector.pidText());
    e2e::Server server({"-pkg", dir.path()});
    // The query and the method must make no difference to the page.
    for (const std::string method : {"GET", "POST"}) {
      const auto r = e2e::exchange(server.port(), closingRequest("/?x=1", method));
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_FALSE(r->header("X-Content-Type-Options"));
      // rfind from position 0 can match only at the very start.
      EXPECT_EQ(r->body.rfind("<!doctype html><html><head>", 0), 0u);
      EXPECT_NE(r->body.find(c.label), std::string::npos);
      EXPECT_NE(r->body.find(c.detail), std::string::npos);
    }
  }
}

TEST(PageRoute, OtherPathsGetTheNotFoundReply) {
  TempDir dir;
  e2e::Server server({"-pkg", dir.path()});
  // Near misses of the real routes: a slash too many, a path cut short, and an escaped ".." that
  // must not be resolved to "/logs".
  for (const std::string target : {"/index.html", "/status", "/api/status/", "/logs/", "/api",
                                   "/favicon.ico", "/%2e%2e/logs"}) {
    SCOPED_TRACE(target);
    const auto r = e2e::exchange(server.port(), closingRequest(target));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r->header("Content-Length"), "19");
  }
}

TEST(LogsRoute, CountFromTheQuery) {
  TempDir dir;
  std::string log;
  // Each line holds its own number, so the first line of an answer tells how many were sent.
  for (int i = 1; i <= 2000; ++i) log += std::to_string(i) + "\n";
  const std::string path = dir.write("run.log", log);
  e2e::Server server({"-log", path});

  const auto lines = [](int first, int last) {
    std::string out;
    for (int i = first; i <= last; ++i) out += std::to_string(i) + "\n";
    return out;
  };
  // Which query asks for how many lines is the query's own table (tests/unit/web); these rows
  // show the wiring: the default, a count taken from the query as it came (escapes and all),
  // and a count refused.
  struct Case {
    std::string query;
    int first;
  };
  // The default gives 2000 - 1701 + 1 = 300 lines. "%2B7" decodes to "+7" and gives 2000 - 1994 +
  // 1 = 7. 1001 is refused and falls back to 300, not to a nearby limit.
  const Case cases[] = {
      {"", 1701},
      {"n=%2B7", 1994},
      {"n=1001", 1701},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto r = e2e::exchange(server.port(), closingRequest("/logs?" + c.query));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r->body, lines(c.first, 2000));
  }
  // A form body does not choose the count.
  const auto post = e2e::exchange(server.port(),
                                  "POST /logs HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
                                  "Content-Type: application/x-www-form-urlencoded\r\n\r\nn=5");
  ASSERT_TRUE(post);
  // Had the form's n=5 counted, the answer would start at 1996.
  EXPECT_EQ(post->body, lines(1701, 2000));
}

TEST(LogsRoute, SendsLinesAsTheyAreWithTokensHidden) {
  struct Case {
    const char* name;
    std::string log, want;
  };
  // An answer ends each line with a line feed, adding one where the file lacks it, but an empty
  // file stays empty. Other bytes pass unchanged, even those that are not UTF-8.
  const Case cases[] = {
      {"no file content", "", ""},
      {"one empty line", "\n", "\n"},
      {"last line without line feed", "a\nb", "a\nb\n"},
      {"CR LF ends lines, lone CR stays", "a\r\nb\rc\r\n", "a\nb\rc\n"},
      {"invalid UTF-8 unchanged", "\xFF\xFE ok\n", "\xFF\xFE ok\n"},
      {"option cut", "run --token secret\n", "run --token <redacted>\n"},
      {"token", "t=eyJ" + std::string(40, 'x') + " end\n", "t=<token-redacted> end\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    e2e::Server server({"-log", dir.write("run.log", c.log)});
    EXPECT_EQ(body(server.port(), "/logs"), c.want);
  }
  // Started without a log path: the route still answers 200, with an empty body.
  e2e::Server noLog;
  const auto r = e2e::exchange(noLog.port(), closingRequest("/logs"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
}

}  // namespace
