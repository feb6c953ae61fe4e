// The HTTP layer seen from outside: raw bytes to the real binary, raw bytes back.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "descriptor_exhaustion.hpp"
#include "harness.hpp"
#include "server_read.hpp"
#include "support/temp_dir.hpp"
#include "support/wait_until.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::TempDir;
using e2e::Connection;

// The limit counts the whole head, from the request line to the empty line that ends it: 1052672
// bytes are still served, 1052673 are refused with 431.
constexpr std::size_t kMaxHeadBytes = 1048576 + 4096;
// The bound is inclusive: a body of 2048 bytes gets a Content-Length, one of 2049 does not.
constexpr std::size_t kMaxBufferedBody = 2048;
// The edge differs with the framing. A Content-Length of 262143 is skipped and 262144 closes the
// connection, while 262144 bytes of chunk data are skipped and 262145 close it.
constexpr std::size_t kMaxSkippedBody = 256 * 1024;
/// Lines before the last two of the run log: enough for a body far larger than socket buffers.
constexpr int kLongLines = 998;
// The line feed comes on top, so the long lines take 998 * 2001 = 1996998 bytes of the log.
constexpr std::size_t kLongLineBytes = 2000;
/// `<a href="/logs">Temporary Redirect</a>.` and two line feeds.
constexpr std::size_t kRedirectToLogsBytes = 41;

/// The last line of the run log: "/logs?n=1" answers it and a line feed, 2048 bytes. Before it
/// stands an empty line, so that "/logs?n=2" answers 2049 bytes.
const std::string kLastLine(kMaxBufferedBody - 1, 'a');

// Each entry in `fields` must bring its own CR LF, because the empty line that ends the head is
// appended straight after it. With no fields the head ends after Host.
std::string request(std::string_view method, std::string_view target, std::string_view fields = "",
                    std::string_view version = "HTTP/1.1") {
  return std::string(method) + " " + std::string(target) + " " + std::string(version) +
         "\r\nHost: localhost\r\n" + std::string(fields) + "\r\n";
}

/// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHttpDate(const std::string& text) {
  // The static regex is compiled once, on the first call. It checks the shape only: day 99, or a
  // weekday that does not fit the date, would pass.
  static const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d\d:\d\d:\d\d GMT)");
  return std::regex_match(text, date);
}

/// One server for the suite; its run log gives bodies of 2048, 2049 and about 2 MB bytes.
class Http : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory has to exist first, since the log
  // is written into it.
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    std::string log;
    for (int i = 0; i < kLongLines; ++i) log += std::string(kLongLineBytes, 'x') + "\n";
    log += "\n" + kLastLine + "\n";
    // The log is written while the arguments are being built, so the file is complete before the
    // server is constructed. With the 998 long lines, the empty one and the last one it has
    // exactly 1000 lines.
    server_ = std::make_unique<e2e::Server>(
        std::vector<std::string>{"-log", dir_->write("run.log", log)});
  }
  static void TearDownTestSuite() {
    // The server goes first, so the directory with its log is not removed while the server object
    // still exists.
    server_.reset();
    dir_.reset();
  }
  // Usable only between SetUpTestSuite and TearDownTestSuite; outside them server_ is null.
  static std::uint16_t port() { return server_->port(); }

  /// A good request on a fresh connection still gets its answer.
  static void expectStillServing() {
    const auto r = e2e::exchange(port(), e2e::closingRequest("/logs?n=1"));
    // A failed ASSERT leaves only this helper, and the calling test runs on. It has to stand
    // before the lines that dereference `r`.
    ASSERT_TRUE(r) << "no answer to a good request";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, kLastLine + "\n");
  }

  // GoogleTest builds a new fixture object for each test, so what the tests share has to be
  // static.
  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<e2e::Server> server_;
};

std::unique_ptr<TempDir> Http::dir_;
std::unique_ptr<e2e::Server> Http::server_;

// The method decides the shape of the redirect: GET gets a small HTML body with its length, HEAD
// gets the content type but no length, and POST gets a length of 0 and no content type.
TEST_F(Http, RedirectsUncleanPaths) {
  struct Case {
    std::string_view method, target, location, contentType;
    // An empty optional means that the field must be absent, which is different from a length of
    // "0".
    std::optional<std::string> contentLength;
    std::string_view body;
  };
  const std::string_view logsBody = "<a href=\"/logs?n=5\">Temporary Redirect</a>.\n\n";
  // The query is escaped for HTML in the body only; in Location the & and the ' stand as they were
  // sent.
  const std::string_view escapedBody =
      "<a href=\"/logs?n=5&amp;m=&#39;\">Temporary Redirect</a>.\n\n";
  const Case cases[] = {
      {"GET", "//logs?n=5", "/logs?n=5", "text/html; charset=utf-8",
       std::to_string(logsBody.size()), logsBody},
      {"HEAD", "//logs?n=5", "/logs?n=5", "text/html; charset=utf-8", std::nullopt, ""},
      {"POST", "//logs?n=5", "/logs?n=5", "", "0", ""},
      {"GET", "/x/../logs?n=5&m='", "/logs?n=5&m='", "text/html; charset=utf-8",
       std::to_string(escapedBody.size()), escapedBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    Connection conn(port());
    conn.send(request(c.method, c.target));
    const auto r = conn.read(c.method == "HEAD");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 307 Temporary Redirect");
    // value_or makes a missing field equal to "", which is how the POST case asks for no
    // Content-Type.
    EXPECT_EQ(r->header("Location").value_or(""), c.location);
    EXPECT_EQ(r->header("Content-Type").value_or(""), c.contentType);
    EXPECT_EQ(r->header("Content-Length"), c.contentLength);
    EXPECT_FALSE(r->header("Transfer-Encoding"));
    EXPECT_EQ(r->body, c.body);
    // The connection stays open for the next request.
    conn.send(request("GET", "/logs?n=1"));
    const auto next = conn.read();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body, kLastLine + "\n");
  }
}

// The second request shows that the empty reply was framed by its length and left the connection
// usable.
TEST_F(Http, AnswersOptionsAsteriskWithEmptyOk) {
  Connection conn(port());
  conn.send(request("OPTIONS", "*"));
  const auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Length"), "0");
  EXPECT_EQ(r->body, "");
  conn.send(request("GET", "/logs?n=1"));
  const auto next = conn.read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

TEST_F(Http, RefusesOtherAsteriskRequestsAndCloses) {
  struct Case {
    std::string_view name, bytes;
  };
  // The preface is answered with 400, whereas an ordinary request that names HTTP/2.0 gets 505 in
  // the test of malformed heads.
  const Case cases[] = {
      {"GET with the asterisk", "GET * HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"HTTP/2 preface in clear text", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    conn.send(c.bytes);
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->header("Content-Length"), "0");
    EXPECT_EQ(r->body, "");
    EXPECT_TRUE(conn.closedByPeer());
    expectStillServing();
  }
}

// The target of CONNECT is a host and port with no path, and it gets the same 19-byte text reply
// as an unknown path.
TEST_F(Http, ConnectToHostAndPortGetsTheNotFoundReply) {
  Connection conn(port());
  conn.send("CONNECT localhost:443 HTTP/1.1\r\nHost: localhost:443\r\n\r\n");
  const auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST_F(Http, RefusesMalformedHeadsWithFixedRepliesAndKeepsServing) {
  struct Case {
    std::string_view name, bytes, statusText;
  };
  // In "a\x01z" the letter after the escape matters: a hex escape takes in every hex digit that
  // follows, so a letter from a to f in place of z would become part of the byte.
  const Case cases[] = {
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n",
       "400 Bad Request: missing required Host header"},
      {"empty field name", "GET / HTTP/1.1\r\nHost: localhost\r\n: v\r\n\r\n",
       "400 Bad Request: invalid header name"},
      {"control byte in a value", "GET / HTTP/1.1\r\nHost: localhost\r\nX: a\x01z\r\n\r\n",
       "400 Bad Request: invalid header value"},
      {"blank in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
       "400 Bad Request: malformed Host header"},
      {"bad percent escape", "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n", "400 Bad Request"},
      {"garbage request line", "HELLO\r\n\r\n", "400 Bad Request"},
      {"gzip transfer coding",
       "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n",
       "501 Not Implemented"},
      {"HTTP/2.0 without the preface", "GET / HTTP/2.0\r\nHost: localhost\r\n\r\n",
       "505 HTTP Version Not Supported"},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: localhost\r\n\r\n", "505 HTTP Version Not Supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    conn.send(c.bytes);
    // These replies carry no Content-Length, so only the close marks their end. Reading up to it
    // and comparing every byte also catches an extra field, such as a Date.
    const std::string raw = conn.readAll();
    // The body repeats the status text, except for 501, which has a wording of its own.
    const std::string body = c.statusText.starts_with("501") ? "Unsupported transfer encoding"
                                                             : std::string(c.statusText);
    EXPECT_EQ(raw, "HTTP/1.1 " + std::string(c.statusText) +
                       "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                       body);
    EXPECT_TRUE(conn.closedByPeer());
    expectStillServing();
  }
}

TEST_F(Http, RefusesHeadsOverTheLimitWith431) {
  const std::string start = "GET /logs?n=1 HTTP/1.1\r\nHost: localhost\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  // The largest head is served; one byte more is refused, whatever follows.
  {
    Connection conn(port());
    // The start takes 49 bytes and the end 4, so 1052619 fill bytes bring the head to exactly
    // 1052672.
    conn.send(start + std::string(kMaxHeadBytes - start.size() - end.size(), 'f') + end);
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  // The first fill makes a complete head that is one byte too long. With the second, the limit is
  // passed about 100000 bytes before the field ends, so the refusal cannot depend on seeing the
  // empty line.
  for (const std::size_t fill :
       {kMaxHeadBytes - start.size() - end.size() + 1, kMaxHeadBytes + 100000}) {
    SCOPED_TRACE(fill);
    Connection conn(port());
    conn.send(start + std::string(fill, 'f') + end);
    // The whole reply has to arrive although the client sent more than the limit. Closing a TCP
    // socket with unread input can cause a reset, and that could cost the client the reply.
    EXPECT_EQ(conn.readAll(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\n"
              "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "431 Request Header Fields Too Large");
    EXPECT_TRUE(conn.closedByPeer());
  }
  expectStillServing();
}

// Up to 2048 bytes the length is announced. Above that HTTP/1.1 uses chunks, while HTTP/1.0 has no
// chunked coding and can mark the end only by closing, even if the client asked for keep-alive.
TEST_F(Http, FramesBodiesAroundTheBufferedLimit) {
  struct Case {
    std::string_view name, version, fields, target;
    std::size_t bodyBytes;
    bool chunked, closes;
  };
  const Case cases[] = {
      {"1.1 at the limit", "HTTP/1.1", "", "/logs?n=1", 2048, false, false},
      {"1.1 over the limit", "HTTP/1.1", "", "/logs?n=2", 2049, true, false},
      {"1.0 at the limit", "HTTP/1.0", "", "/logs?n=1", 2048, false, true},
      {"1.0 over the limit", "HTTP/1.0", "", "/logs?n=2", 2049, false, true},
      {"1.0 keep-alive over the limit", "HTTP/1.0", "Connection: keep-alive\r\n", "/logs?n=2", 2049,
       false, true},
      {"1.1 asking to close", "HTTP/1.1", "Connection: close\r\n", "/logs?n=1", 2048, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    conn.send(request("GET", c.target, c.fields, c.version));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body.size(), c.bodyBytes);
    EXPECT_EQ(r->chunked, c.chunked);
    if (c.bodyBytes <= kMaxBufferedBody) {
      EXPECT_EQ(r->header("Content-Length"), std::to_string(c.bodyBytes));
    } else {
      EXPECT_FALSE(r->header("Content-Length"));
    }
    EXPECT_EQ(r->header("Transfer-Encoding").has_value(), c.chunked);
    // The Connection field is checked for HTTP/1.1 only, where a close has to be announced; in
    // HTTP/1.0 closing is the default.
    if (c.closes && c.version == "HTTP/1.1") {
      EXPECT_EQ(r->header("Connection"), "close");
    }
    if (c.closes) {
      EXPECT_TRUE(conn.closedByPeer());
    } else {
      conn.send(request("GET", "/logs?n=1"));
      ASSERT_TRUE(conn.read());
    }
  }
}

TEST_F(Http, HeadGetsTheFieldsWithoutBody) {
  struct Case {
    std::string_view target;
    int status;
    std::optional<std::string> contentLength;
  };
  // The lengths follow the limit for GET: 2048 bytes are announced, while 2049 bytes get neither a
  // length nor a Transfer-Encoding.
  const Case cases[] = {
      {"/logs?n=1", 200, "2048"},
      {"/logs?n=2", 200, std::nullopt},
      {"//logs", 307, std::nullopt},  // the redirect writes no body for HEAD
  };
  // All cases share one connection on purpose: a stray body byte after one response would spoil
  // the status line of the next.
  Connection conn(port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    conn.send(request("HEAD", c.target));
    const auto r = conn.read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Length"), c.contentLength);
    EXPECT_FALSE(r->header("Transfer-Encoding"));
  }
  // No body bytes stood between the responses: the next one starts right away.
  conn.send(request("GET", "/logs?n=1"));
  const auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->body, kLastLine + "\n");
}

TEST_F(Http, DatesEveryResponse) {
  // The targets lead to a served page, a redirect, an unknown path and the refused asterisk. The
  // fixed replies to malformed heads carry no Date and are not covered here.
  for (const std::string_view target : {"/logs?n=1", "//logs", "/nosuch", "*"}) {
    SCOPED_TRACE(target);
    const auto r = e2e::exchange(port(), request("GET", target));
    ASSERT_TRUE(r);
    const auto date = r->header("Date");
    ASSERT_TRUE(date);
    EXPECT_TRUE(isHttpDate(*date)) << *date;
  }
}

TEST_F(Http, AnswersPipelinedRequestsInOrder) {
  struct Expected {
    // The reader must know that the response answers HEAD, since its fields may describe a body
    // that does not follow.
    bool head;
    int status;
    std::size_t bodyBytes;
  };
  struct Case {
    std::string_view name;
    std::string bytes;
    std::vector<Expected> want;
  };
  const Case cases[] = {
      {"two",
       request("GET", "/logs?n=2") + request("GET", "//logs"),
       {{false, 200, 2049}, {false, 307, kRedirectToLogsBytes}}},
      {"three",
       request("GET", "/logs?n=1") + request("HEAD", "/logs?n=2") + request("GET", "/x"),
       {{false, 200, 2048}, {true, 200, 0}, {false, 404, 19}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    // All requests go out in one send, so the later ones may already be in the server's input
    // while it answers the first.
    conn.send(c.bytes);
    for (const Expected& want : c.want) {
      const auto r = conn.read(want.head);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, want.status);
      EXPECT_EQ(r->body.size(), want.bodyBytes);
    }
  }
}

TEST_F(Http, KeepsAnHttp10ConnectionOpenOnlyWhenAsked) {
  Connection conn(port());
  // The second round proves that the connection outlived the first reply. The request after the
  // loop does not ask for keep-alive and must be answered, then closed.
  for (int round = 0; round < 2; ++round) {
    conn.send(request("GET", "/logs?n=1", "Connection: keep-alive\r\n", "HTTP/1.0"));
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(r->header("Connection"), "keep-alive");
    EXPECT_EQ(r->body, kLastLine + "\n");
  }
  conn.send(request("GET", "/logs?n=1", "", "HTTP/1.0"));
  const auto r = conn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(conn.closedByPeer());
}

TEST_F(Http, SkipsSmallRequestBodiesAndReusesTheConnection) {
  struct Case {
    std::string_view name;
    std::string head, body;
  };
  // Chunk sizes are hexadecimal: 40000 is 262144. The small chunked body also has a chunk
  // extension and a trailer, which must be skipped too, or their bytes would be read as the next
  // request.
  const Case cases[] = {
      {"length", request("POST", "/logs", "Content-Length: 5\r\n"), "n=5&x"},
      {"chunked", request("POST", "/logs", "Transfer-Encoding: chunked\r\n"),
       "5\r\nn=5&x\r\n3;ext=1\r\nabc\r\n0\r\nTrailer: t\r\n\r\n"},
      {"largest skipped length",
       request("PUT", "/logs", "Content-Length: " + std::to_string(kMaxSkippedBody - 1) + "\r\n"),
       std::string(kMaxSkippedBody - 1, 'b')},
      {"largest skipped chunked", request("PUT", "/logs", "Transfer-Encoding: chunked\r\n"),
       "40000\r\n" + std::string(kMaxSkippedBody, 'c') + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    for (const bool together : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (together ? ", sent with the head" : ", sent later"));
      Connection conn(port());
      const std::string next = request("GET", "/logs?n=1");
      if (together) {
        conn.send(c.head + c.body + next);
      } else {
        // The body must come in a read of its own, else this is the case above again.
        conn.send(c.head);
        ASSERT_TRUE(e2e::waitUntilServerHasRead(conn));
        conn.send(c.body);
        conn.send(next);
      }
      const auto first = conn.read();
      ASSERT_TRUE(first);
      EXPECT_EQ(first->status, 200);
      // HTTP/1.1 connections persist by default, so the absence of the field means that the server
      // will go on reading.
      EXPECT_FALSE(first->header("Connection"));
      // The body of the first request was not taken for a second request.
      const auto second = conn.read();
      ASSERT_TRUE(second);
      EXPECT_EQ(second->status, 200);
      EXPECT_EQ(second->body, kLastLine + "\n");
    }
  }
}

TEST_F(Http, ClosesAfterTheReplyWhenTheBodyStaysUnread) {
  struct Case {
    std::string_view name;
    std::string bytes;
  };
  // In the first case the announced length alone is enough, as no body is sent. 40001 is
  // hexadecimal for 262145, one byte over the limit for chunk data. With 100-continue the client
  // holds its 10 bytes back, so the server cannot tell whether they will come. In the last case
  // the two fields disagree about where the body ends: after 3 bytes, or after the 5 of the empty
  // chunked body.
  const Case cases[] = {
      {"length over the skip limit",
       request("POST", "/logs?n=1", "Content-Length: " + std::to_string(kMaxSkippedBody) + "\r\n")},
      {"chunk data over the skip limit",
       request("POST", "/logs?n=1", "Transfer-Encoding: chunked\r\n") + "40001\r\n" +
           std::string(kMaxSkippedBody + 1, 'c') + "\r\n0\r\n\r\n"},
      {"broken chunk size",
       request("POST", "/logs?n=1", "Transfer-Encoding: chunked\r\n") + "zz\r\nabc\r\n"},
      {"waiting for 100 Continue",
       request("POST", "/logs?n=1", "Expect: 100-continue\r\nContent-Length: 10\r\n")},
      {"length and chunked",
       request("POST", "/logs?n=1", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") +
           "0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(port());
    conn.send(c.bytes);
    // The request is still answered in full; only the reuse of the connection is given up.
    const auto r = conn.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_EQ(r->body, kLastLine + "\n");
    EXPECT_TRUE(conn.closedByPeer());
  }
  expectStillServing();
}

TEST_F(Http, ServesOthersWhileAHeadArrivesByteByByte) {
  const std::string slow = request("GET", "/logs?n=2", "X-Slow: yes\r\n");
  Connection slowConn(port());
  const std::size_t half = slow.size() / 2;
  for (std::size_t i = 0; i < half; ++i) slowConn.send(slow.substr(i, 1));
  // A server that waited for the rest of the slow head before turning to other clients would give
  // no answer here.
  expectStillServing();
  for (std::size_t i = half; i < slow.size(); ++i) slowConn.send(slow.substr(i, 1));
  const auto r = slowConn.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\n" + kLastLine + "\n");
}

TEST_F(Http, SurvivesClientsThatLeaveMidResponse) {
  // n=1000 asks for the whole log, 1999047 bytes, so the server is still writing when the client
  // leaves.
  const std::string big = request("GET", "/logs?n=1000");
  // With 4 requests, further ones are pending when the connection breaks, so the server also has
  // to drop work it has not begun.
  for (const int requests : {1, 4}) {
    SCOPED_TRACE(requests);
    Connection conn(port());
    std::string pipelined;
    for (int i = 0; i < requests; ++i) pipelined += big;
    conn.send(pipelined);
    // Take a little of the first response, then leave with the rest unread.
    pollfd ready{conn.fd(), POLLIN, 0};
    // Waiting for the first bytes makes sure that the response has started before the client
    // leaves at the end of the iteration.
    ASSERT_EQ(::poll(&ready, 1, 5000), 1);
    char some[100];
    EXPECT_GT(::recv(conn.fd(), some, sizeof some, 0), 0);
  }
  expectStillServing();
  EXPECT_TRUE(server_->alive());
  // The server is shared by the suite, so output caused by an earlier test would fail here too.
  EXPECT_EQ(server_->err(), "");
}

TEST(HttpListener, EmptyHostTakesIPv4AndIPv6Clients) {
  e2e::Server server({}, {}, "", "");
  // Asking for a close lets the receive loop below end when the server has sent everything.
  const std::string req = request("GET", "/logs", "Connection: close\r\n");
  const auto v4 = e2e::exchange(server.port(), req);
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->status, 200);

  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The timeout of 5 seconds keeps a silent server from blocking recv for good.
  const timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_in6 loopback{};
  loopback.sin6_family = AF_INET6;
  loopback.sin6_port = htons(server.port());
  loopback.sin6_addr = in6addr_loopback;
  // Without IPv6 on the host only this half is skipped; the IPv4 half has been checked by then.
  // GTEST_SKIP returns from the test, so the descriptor is closed before it.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no IPv6 loopback on this host";
  }
  // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could end
  // the whole test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply;
  char chunk[4096];
  // The loop stops at 0, when the server has closed, and at -1, on an error or the timeout; what
  // came until then is checked below.
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
    reply.append(chunk, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
}

/// Waits until the server's standard error holds `count` lines.
bool waitForLogLines(const e2e::Server& server, std::size_t count) {
  return cfs::testing::waitUntil(
      [&] {
        // One copy is taken because begin and end must belong to the same string, and the output
        // can grow between two calls.
        const std::string err = server.err();
        return static_cast<std::size_t>(std::count(err.begin(), err.end(), '\n')) >= count;
      },
      10s);
}

// Text after the last line feed is left out: "a\nb" gives only "a". A log line that is still being
// written is therefore not matched half finished.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    out.push_back(text.substr(start, end - start));
  return out;
}

TEST(HttpAccept, LogsAndPausesWhileOutOfDescriptorsThenServesAgain) {
  // Every local address: the error text shows the listen address as ":PORT".
  e2e::Server server({}, {}, "", "");
  // Each client, once answered, sends a head whose body never comes: no connection is then
  // closed to make room.
  const std::string req = request("GET", "/logs") + std::string(e2e::kHeldHead);
  // Answered clients that stay busy fill the descriptor table: from then on a client is
  // accepted only after another one leaves.
  std::vector<std::unique_ptr<Connection>> clients;
  e2e::exhaustDescriptors(
      server,
      [&req](Connection& client) {
        client.send(req);
        // The ASSERT leaves only this lambda, so the test itself asks HasFatalFailure afterwards
        // and stops there.
        ASSERT_TRUE(client.read());
      },
      clients);
  ASSERT_FALSE(HasFatalFailure());

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::size_t before = lines(server.err()).size();
    // The connect succeeds although the server cannot accept: the kernel completes the handshake
    // and keeps the client in the listen queue.
    auto waiting = std::make_unique<Connection>(server.port());
    waiting->send(req);
    // Pauses grow to 1 s at most, so two new lines fit well within the 10 s that the helper waits.
    ASSERT_TRUE(waitForLogLines(server, before + 2)) << server.err();
    clients.back() = std::move(waiting);  // a served client leaves; its descriptor comes free
    const auto r = clients.back()->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }

  // At the limit even an accept with no client waiting fails, so the runs of failures go on
  // between the rounds; each starts at 5 ms after a successful accept and doubles up to 1 s.
  // Apart from the time stamp and the pause, every line is the same, byte for byte.
  const std::vector<std::string> all = lines(server.err());
  const std::string message = "http: Accept error: accept tcp :" + std::to_string(server.port()) +
                              ": accept: too many open files; retrying in ";
  // The lazy first group leaves all digits of the pause to the second. A greedy one would take
  // "16" of "160ms" into the message and leave a pause of 0.
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*?)(\d+)(ms|s))");
  // A previousMs of 0 means that no line has been seen yet.
  int previousMs = 0, restarts = 0;
  for (const std::string& text : all) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(text, match, line)) << text;
    EXPECT_EQ(match[1].str(), message);
    // Both units become milliseconds, so "1s" counts as 1000.
    const int pauseMs = std::stoi(match[2].str()) * (match[3].str() == "s" ? 1000 : 1);
    if (pauseMs == 5) {
      // The first line opens the first run and is not a restart; a later pause of 5 ms shows that
      // an accept succeeded in between.
      restarts += previousMs == 0 ? 0 : 1;
    } else {
      // The expected run is 5, 10, 20, 40, 80, 160, 320, 640, 1000, 1000: twice 640 is 1280 and is
      // cut to 1000. A log that begins with anything but 5 fails as well, since twice 0 is 0.
      EXPECT_EQ(pauseMs, std::min(previousMs * 2, 1000)) << text;
      EXPECT_EQ(match[3].str(), pauseMs == 1000 ? "s" : "ms") << text;
    }
    previousMs = pauseMs;
  }
  EXPECT_GE(restarts, 1) << server.err();
  EXPECT_TRUE(server.alive());
}

}  // namespace
