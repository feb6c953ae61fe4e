// Framings that a front proxy and this server could read in two ways: every answer is framed
// completely, and nothing hidden inside another request is answered.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "route_answer.hpp"
#include "support/response_reader.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::TempDir;
using e2e::Connection;
using e2e::expectRouteAnswer;
using e2e::request;

// Each case sends raw request bytes over its own connection, collects the server's whole reply
// stream and compares the sequence of status codes with the expected one. The splitter answersIn
// cuts that stream into Answer values and reports through Stream whether it came out even. Most
// cases append a request for a path that gives 404, so an extra 404 in the sequence shows that
// body bytes were taken for a request. All cases share one server, so it has to survive each of
// them to answer the next.
struct Answer {
  int status = 0;
  std::string body;
};

// Check both members: an empty input gives no answers and still counts as whole, so only the
// comparison of statuses notices a server that said nothing.
struct Stream {
  std::vector<Answer> answers;
  bool whole = true;  ///< false when bytes are left that form no complete response
};

/// Splits everything the server sent on one connection, up to its end, into responses.
Stream answersIn(std::string_view bytes) {
  Stream out;
  while (!bytes.empty()) {
    cfs::testing::ResponseReader reader;
    bytes.remove_prefix(reader.feed(bytes));
    reader.end();
    if (!reader.done()) {
      out.whole = false;
      return out;
    }
    out.answers.push_back({reader.status(), std::move(reader.body)});
  }
  return out;
}

TEST(HostileFraming, AnswersNothingHiddenInsideAnotherRequest) {
  TempDir dir;
  // With two lines in the log, "/logs?n=1" must answer "two\n", the body checked for every 200
  // below.
  e2e::Server server({"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", "one\ntwo\n")});
  // Answered with 404 whenever it is read as a request of its own.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The hidden request is 24 + 17 + 2 = 43 bytes long. Used as a Content-Length, this makes it
  // exactly the body of the request before it.
  const std::string hiddenLength = std::to_string(hidden.size());
  const std::string next = request("/logs?n=1");
  // Only the head; each case appends its own chunked body, well formed or broken.
  const std::string chunkedPost = request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST");
  char hiddenChunkSize[16];
  // Chunk sizes are hexadecimal: 43 bytes are written as "2b".
  std::snprintf(hiddenChunkSize, sizeof hiddenChunkSize, "%zx", hidden.size());

  struct Case {
    std::string name, bytes;
    // Expected statuses in order. A single entry also demands that nothing after the first request
    // is answered; {200, 200} demands that the server skips the body exactly and goes on to the
    // request behind it.
    std::vector<int> want;
  };
  // A broken head expects 400, or 501 for a transfer coding that is not a single final "chunked".
  // A broken chunked body still expects 200, followed by no further answer. The case with a NUL
  // passes the length 10 explicitly, because a string built from the literal alone would end at
  // the NUL.
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       request("/logs?n=1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "POST") +
           "0\r\n\r\n" + hidden,
       {200}},
      {"Transfer-Encoding with a Content-Length that covers a request",
       request("/logs?n=1",
               "Transfer-Encoding: chunked\r\nContent-Length: " +
                   std::to_string(5 + hidden.size()) + "\r\n",
               "POST") +
           "0\r\n\r\n" + hidden,
       {200}},
      {"repeated equal Content-Length, a request as body",
       request("/logs?n=1",
               "Content-Length: " + hiddenLength + "\r\nContent-Length: " + hiddenLength + "\r\n",
               "POST") +
           hidden + next,
       {200, 200}},
      {"differing Content-Length",
       request("/logs?n=1", "Content-Length: 0\r\nContent-Length: " + hiddenLength + "\r\n",
               "POST") +
           hidden,
       {400}},
      {"differing Content-Length beside chunked coding",
       request("/logs?n=1",
               "Content-Length: 0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "POST") +
           "0\r\n\r\n" + hidden,
       {400}},
      {"negative Content-Length",
       request("/logs?n=1", "Content-Length: -1\r\n", "POST") + hidden,
       {400}},
      {"Content-Length beyond 64 bits",
       request("/logs?n=1", "Content-Length: 99999999999999999999\r\n", "POST") + hidden,
       {400}},
      {"Content-Length as a list",
       request("/logs?n=1", "Content-Length: 0, " + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"Content-Length with a sign",
       request("/logs?n=1", "Content-Length: +" + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"blank before the colon of Content-Length",
       request("/logs?n=1", "Content-Length : " + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"largest Content-Length, left unread",
       request("/logs?n=1", "Content-Length: 9223372036854775807\r\n", "POST") + hidden,
       {200}},
      {"chunk size longer than 16 digits",
       chunkedPost + "00000000000000001\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"chunk size overflowing 64 bits",
       chunkedPost + "10000000000000000\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"chunk size beyond 2^63-1", chunkedPost + "8000000000000000\r\n" + hidden, {200}},
      {"chunk-size line beyond its limit",
       chunkedPost + "1;" + std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"negative chunk size", chunkedPost + "-1\r\n" + hidden, {200}},
      {"a request as chunk data",
       chunkedPost + hiddenChunkSize + "\r\n" + hidden + "\r\n0\r\n\r\n" + next,
       {200, 200}},
      {"a request after a GET body",
       request("/logs?n=1", "Content-Length: " + hiddenLength + "\r\n") + hidden + next,
       {200, 200}},
      {"Transfer-Encoding of HTTP/1.0 ignored for its Content-Length",
       "POST /logs?n=1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: " +
           hiddenLength + "\r\n\r\n" + hidden,
       {200}},
      {"Transfer-Encoding of HTTP/1.0 ends the connection",
       "POST /logs?n=1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hidden,
       {200}},
      {"bare LF after a chunk size", chunkedPost + "5\nhello\r\n0\r\n\r\n" + hidden, {200}},
      {"bare LF after chunk data", chunkedPost + "5\r\nhello\n0\r\n\r\n" + hidden, {200}},
      {"bare LF after a chunk extension", chunkedPost + "5;x\nhello\r\n0\r\n\r\n" + hidden, {200}},
      {"bare LF in a trailer field", chunkedPost + "0\r\nX: y\n\r\n" + hidden, {200}},
      {"bare LF ending the chunked body", chunkedPost + "0\r\n\n" + hidden, {200}},
      {"two Transfer-Encoding fields",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
               "POST") +
           "0\r\n\r\n" + hidden,
       {501}},
      {"chunked not last",
       request("/logs?n=1", "Transfer-Encoding: chunked, identity\r\n", "POST") + "0\r\n\r\n" +
           hidden,
       {501}},
      {"obsolete line folding", request("/logs?n=1", "X-A: a\r\n b\r\n") + hidden, {400}},
      {"folded Transfer-Encoding",
       request("/logs?n=1", "Transfer-Encoding:\r\n chunked\r\n", "POST") + "0\r\n\r\n" + hidden,
       {400}},
      {"bare CR inside a field",
       request("/logs?n=1", "X-A: a\rContent-Length: 0\r\n") + hidden,
       {400}},
      {"bare CR in the request line",
       "GET /logs?n=1\r HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden,
       {400}},
      {"bare CR as the only line end",
       "GET /logs?n=1 HTTP/1.1\rHost: localhost\r\r" + hidden,
       {400}},
      {"NUL inside a field",
       request("/logs?n=1", std::string("X-A: a\0b\r\n", 10)) + hidden,
       {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection for each case, since the bytes left over from one would otherwise be read
    // as the start of the next.
    Connection conn(server.port());
    conn.send(c.bytes);
    // Tells the server that no more bytes will come, so a case that announces a longer body than
    // it sends does not leave it waiting. Must follow the send and precede readAll, which collects
    // the complete reply.
    conn.shutdownWrite();
    const std::string stream = conn.readAll();
    EXPECT_TRUE(conn.closedByPeer(1s));
    const Stream got = answersIn(stream);
    EXPECT_TRUE(got.whole) << stream;
    std::vector<int> statuses;
    for (const Answer& a : got.answers) statuses.push_back(a.status);
    // Compares number and order at once: an answered hidden request would give {200, 404} instead
    // of {200}. The raw stream is printed on failure to show where the split went wrong.
    EXPECT_EQ(statuses, c.want) << stream;
    for (const Answer& a : got.answers) {
      // Error answers are checked by status alone; their text is left open.
      if (a.status == 200) {
        EXPECT_EQ(a.body, "two\n");
      }
    }
  }
  // After all the broken input, an ordinary request on a new connection must still get its full
  // answer.
  expectRouteAnswer("/logs?n=1", e2e::exchange(server.port(), e2e::closingRequest("/logs?n=1")));
  EXPECT_EQ(server.err(), "");
}

}  // namespace
