#include "http/response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/framing.hpp"
#include "http/request_parser.hpp"

namespace cfs::http {
namespace {

TEST(Response, AnswersOkUnlessTheHandlerSetsAStatus) {
  Response response;
  EXPECT_EQ(response.status(), 200);
  response.setStatus(404);
  EXPECT_EQ(response.status(), 404);
}

TEST(Response, SetHeaderReplacesEveryFieldOfThatName) {
  Response response;
  response.setHeader("x-a", "1");
  response.setHeader("Other", "2");
  response.setHeader("X-A", "3");
  ASSERT_EQ(response.headers().size(), 2u);
  EXPECT_EQ(response.headers()[0].name, "X-A");
  EXPECT_EQ(*response.header("x-A"), "3");
  response.removeHeader("X-a");
  EXPECT_EQ(response.header("X-A"), nullptr);
  EXPECT_EQ(response.headers().size(), 1u);
}

TEST(Response, StoresCanonicalNames) {
  struct Case {
    std::string_view name, want;
  };
  for (const Case& c :
       {Case{"content-type", "Content-Type"},
        Case{"X-CONTENT-type-OPTIONS", "X-Content-Type-Options"},
        Case{"www-authenticate", "Www-Authenticate"}, Case{"a b", "a b"}, Case{"x_y-z", "X_y-Z"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonicalHeaderName(c.name), c.want);
  }
}

/// Records what a streaming response sends.
class RecordingSink final : public ByteSink {
 public:
  bool send(std::span<const std::string_view> pieces) override {
    ++sends;
    for (const std::string_view piece : pieces) {
      wire.append(piece);
      addresses.push_back(piece.data());
    }
    return !failing;
  }
  int sends = 0;
  bool failing = false;
  std::string wire;
  std::vector<const char*> addresses;
};

Request requestFrom(std::string_view head) {
  Request request;
  EXPECT_EQ(parseRequestHead(head, request).state, ParseState::Complete) << head;
  return request;
}

/// The body carried by the chunks of `wire`; `complete` tells whether the last chunk ends it.
std::string dechunk(std::string_view wire, bool& complete) {
  std::string body;
  complete = false;
  for (;;) {
    const std::size_t lineEnd = wire.find("\r\n");
    if (lineEnd == std::string_view::npos) return body;
    const std::size_t size = std::stoul(std::string(wire.substr(0, lineEnd)), nullptr, 16);
    if (size == 0) {
      complete = wire.substr(lineEnd) == "\r\n\r\n";
      return body;
    }
    body.append(wire.substr(lineEnd + 2, size));
    wire.remove_prefix(lineEnd + 2 + size + 2);
  }
}

TEST(ResponseStream, HoldsABodyThatEndsWithinTheHeldBytes) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  RecordingSink sink;
  Response response;
  response.streamTo(request, BodyOutcome::Read, sink);
  response.write(std::string(kMaxBufferedBody, 'x'));
  EXPECT_FALSE(response.streaming());
  EXPECT_EQ(sink.sends, 0);
  EXPECT_EQ(response.heldBody().size(), kMaxBufferedBody);
}

TEST(ResponseStream, SendsALongBodyInChunksGatheredIntoFewWrites) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  RecordingSink sink;
  Response response;
  response.setHeader("Content-Type", "text/plain");
  response.streamTo(request, BodyOutcome::Read, sink);
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    response.write(line);
    expected += line;
  }
  EXPECT_TRUE(response.streaming());
  response.finishStream();
  const std::size_t headEnd = sink.wire.find("\r\n\r\n") + 4;
  const std::string head = sink.wire.substr(0, headEnd);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  bool complete = false;
  EXPECT_EQ(dechunk(std::string_view(sink.wire).substr(headEnd), complete), expected);
  EXPECT_TRUE(complete);
  EXPECT_FALSE(response.closeAfter());
  // About 32 KB of small writes: the head and the whole body in one gathered write.
  EXPECT_EQ(sink.sends, 1);
}

TEST(ResponseStream, SendsALongTextFromWhereItLies) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  RecordingSink sink;
  Response response;
  response.streamTo(request, BodyOutcome::Read, sink);
  std::string line(100 * 1024, 'y');
  const char* const original = line.data();
  response.write(std::move(line));
  response.finishStream();
  EXPECT_NE(std::find(sink.addresses.begin(), sink.addresses.end(), original),
            sink.addresses.end());
}

TEST(ResponseStream, EndsAnHttp10BodyWithTheConnection) {
  const Request request = requestFrom("GET / HTTP/1.0\r\n\r\n");
  RecordingSink sink;
  Response response;
  response.streamTo(request, BodyOutcome::Read, sink);
  const std::string body(5000, 'z');
  response.write(body);
  response.finishStream();
  EXPECT_TRUE(response.closeAfter());
  EXPECT_EQ(sink.wire.substr(sink.wire.find("\r\n\r\n") + 4), body);
}

TEST(ResponseStream, SendsOnlyTheHeadToHead) {
  const Request request = requestFrom("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  RecordingSink sink;
  Response response;
  response.streamTo(request, BodyOutcome::Read, sink);
  response.write(std::string(5000, 'z'));
  response.finishStream();
  ASSERT_TRUE(sink.wire.ends_with("\r\n\r\n"));
  EXPECT_EQ(sink.wire.find("z"), std::string::npos);
  EXPECT_EQ(sink.wire.find("Content-Length"), std::string::npos);
  EXPECT_EQ(sink.wire.find("Transfer-Encoding"), std::string::npos);
}

TEST(ResponseStream, DropsWhatIsWrittenAfterAFailedSend) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  RecordingSink sink;
  sink.failing = true;
  Response response;
  response.streamTo(request, BodyOutcome::Read, sink);
  response.write(std::string(100 * 1024, 'a'));
  EXPECT_TRUE(response.failed());
  const int sends = sink.sends;
  response.write(std::string(100 * 1024, 'b'));
  response.finishStream();
  EXPECT_EQ(sink.sends, sends);
}

}  // namespace
}  // namespace cfs::http
