/*
 * Runs responses whose bodies come from scripted sources through OutgoingResponse and checks the
 * bytes that come out, how the source was asked and how a failure is told. The Response owns its
 * source, so a test takes a pointer or reference to it before handing it over and reads the
 * counters while the response still lives. Calls of next() draw on the source and give pieces to
 * send; an empty list ends the loop, and failure() then tells whether the body was cut short.
 */
#include "http/outgoing_response.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/http_wire.hpp"

namespace cfs::http {
namespace {

using cfs::testing::dechunk;
using cfs::testing::requestFrom;
using cfs::testing::wireOf;

/// Makes `text` in pieces of at most `step` bytes, within the limits it is given, and records
/// how it was asked.
class TextSource final : public BodySource {
 public:
  TextSource(std::string text, std::size_t step) : text_(std::move(text)), step_(step) {}

  // The limit bounds the whole of out, bytes already there included, so the room left is limit -
  // out.size(). False comes with the last bytes, not in an empty call after them: ten bytes at a
  // step of 7 come as 7 with true, then 3 with false.
  bool fill(std::string& out, std::size_t limit) override {
    ++fills;
    EXPECT_GE(limit, out.size() + kMinFillRoom);
    const std::size_t count = std::min({step_, limit - out.size(), text_.size() - at_});
    out.append(text_, at_, count);
    at_ += count;
    largestBatch = std::max(largestBatch, out.size());
    return at_ < text_.size();
  }

  int fills = 0;
  std::size_t largestBatch = 0;

 private:
  std::string text_;
  std::size_t step_;
  std::size_t at_ = 0;
};

/// A response whose body `text` comes from a TextSource; `source` is where it is watched.
Response sourced(std::string text, TextSource*& source, std::size_t step = 100) {
  auto made = std::make_unique<TextSource>(std::move(text), step);
  // Taken before the move: setSource gets the ownership, but the object keeps its address.
  source = made.get();
  Response response;
  response.setHeader("Content-Type", "text/plain");
  response.setSource(std::move(made));
  return response;
}

// The 4 keeps the blank line in the head, so headOf and afterHead split the wire without a gap.
// Both need a wire that holds a blank line.
std::string headOf(const std::string& wire) {
  return wire.substr(0, wire.find("\r\n\r\n") + 4);
}
std::string afterHead(const std::string& wire) {
  return wire.substr(wire.find("\r\n\r\n") + 4);
}

// The body sits exactly on the edge of what is held. At 100 bytes a step it takes at least 21
// fills, and its length is known only when the last of them returns false.
TEST(OutgoingResponse, GivesALengthToABodyThatEndsWithinTheHeldBytes) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  TextSource* source = nullptr;
  Response response = sourced(std::string(kMaxBufferedBody, 'x'), source);
  const auto wire = wireOf(&request, response);
  EXPECT_NE(headOf(wire.bytes).find("Content-Length: 2048\r\n"), std::string::npos);
  EXPECT_EQ(afterHead(wire.bytes), std::string(kMaxBufferedBody, 'x'));
  EXPECT_EQ(wire.batches, 1);
}

// The 3000 lines are 28890 bytes, at least 4128 fills of 7 bytes, so a batch for each fill would
// show at once in the count.
TEST(OutgoingResponse, SendsALongBodyInChunksGatheredIntoFewWrites) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string expected;
  for (int i = 0; i < 3000; ++i) expected += "line " + std::to_string(i) + "\n";
  TextSource* source = nullptr;
  Response response = sourced(expected, source, 7);
  const auto wire = wireOf(&request, response);
  const std::string head = headOf(wire.bytes);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  bool complete = false;
  EXPECT_EQ(dechunk(afterHead(wire.bytes), complete), expected);
  EXPECT_TRUE(complete);
  EXPECT_FALSE(wire.closeAfter);
  // About 32 KB: the head, the whole body and its end in one gathered write.
  EXPECT_EQ(wire.batches, 1);
}

TEST(OutgoingResponse, MakesALongBodyOneBatchAtATime) {
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string body(1 << 20, 'b');
  TextSource* source = nullptr;
  Response response = sourced(body, source, 4096);
  OutgoingResponse outgoing(&request, response, RequestBodyOutcome::Read, cfs::testing::kTestDate);
  std::string wire;
  int batches = 0;
  for (;;) {
    const int fillsBefore = source->fills;
    const auto& pieces = outgoing.next();
    if (pieces.empty()) break;
    ++batches;
    // Nothing is made ahead: each batch is made when it is asked for, and no larger than one.
    EXPECT_GT(source->fills, fillsBefore);
    for (const std::string_view piece : pieces) wire += piece;
  }
  EXPECT_LE(source->largestBatch, kSendBatchBytes);
  // The division rounds down, and chunk framing only adds bytes, so batches of at most
  // kSendBatchBytes cannot be fewer.
  EXPECT_GE(batches, static_cast<int>(body.size() / kSendBatchBytes));
  bool complete = false;
  EXPECT_EQ(dechunk(afterHead(wire), complete), body);
  EXPECT_TRUE(complete);
}

// 5000 bytes are more than is held to find a length, and HTTP/1.0 has no chunked coding, so
// closing the connection is what marks the end.
TEST(OutgoingResponse, EndsAnHttp10BodyWithTheConnection) {
  const Request request = requestFrom("GET / HTTP/1.0\r\n\r\n");
  TextSource* source = nullptr;
  Response response = sourced(std::string(5000, 'z'), source);
  const auto wire = wireOf(&request, response);
  EXPECT_TRUE(wire.closeAfter);
  EXPECT_EQ(afterHead(wire.bytes), std::string(5000, 'z'));
}

TEST(OutgoingResponse, SendsOnlyTheHeadToHeadAndMakesNoMoreOfTheBodyThanItNeeds) {
  const Request request = requestFrom("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
  TextSource* source = nullptr;
  Response response = sourced(std::string(1 << 20, 'z'), source);
  const auto wire = wireOf(&request, response);
  ASSERT_TRUE(wire.bytes.ends_with("\r\n\r\n"));
  EXPECT_EQ(wire.bytes.find("z"), std::string::npos);
  EXPECT_EQ(wire.bytes.find("Content-Length"), std::string::npos);
  EXPECT_EQ(wire.bytes.find("Transfer-Encoding"), std::string::npos);
  // Finding out whether the body is short enough for a length may take the batch past
  // kMaxBufferedBody, by no more than the room a fill must be offered.
  EXPECT_LE(source->largestBatch, kMaxBufferedBody + kMinFillRoom);
}

// A source can fail by throwing, as here, and the exception leaves next(); or by ending with
// failed() true, as FailingSource does, and then the pieces just stop.
TEST(OutgoingResponse, PassesOnTheFailureOfTheBodysSource) {
  class Failing final : public BodySource {
   public:
    bool fill(std::string&, std::size_t) override { throw std::runtime_error("no page"); }
  };
  const Request request = requestFrom("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  Response response;
  response.setSource(std::make_unique<Failing>());
  OutgoingResponse outgoing(&request, response, RequestBodyOutcome::Read, cfs::testing::kTestDate);
  EXPECT_THROW(outgoing.next(), std::runtime_error);
}

}  // namespace
}  // namespace cfs::http

namespace cfs::http {
namespace {

using cfs::testing::requestFor;

/// A body read from a file that changes under it: `good` bytes, then it fails; its least size
/// is `least`.
class FailingSource final : public BodySource {
 public:
  FailingSource(std::size_t good, std::size_t least) : good_(good), least_(least) {}

  bool fill(std::string& out, std::size_t limit) override {
    ++fills;
    const std::size_t count = std::min(good_ - made_, limit - out.size());
    out.append(count, 'x');
    made_ += count;
    // Set in the call that appends the last good byte, so fill returns false as at a proper end
    // and failed() alone tells the two apart.
    failed_ = made_ == good_;
    return !failed_;
  }
  bool readsFiles() const noexcept override { return true; }
  bool failed() const noexcept override { return failed_; }
  void batchDone() noexcept override { ++batches; }
  std::size_t leastSize() const noexcept override { return least_; }

  int fills = 0;
  int batches = 0;

 private:
  std::size_t good_;
  std::size_t least_;
  std::size_t made_ = 0;
  bool failed_ = false;
};

struct Sent {
  std::string bytes;
  OutgoingResponse::Failure failure;
  int fills = 0;    ///< calls of the source's fill
  int batches = 0;  ///< batches the source was told of
};

Sent sendWith(const Request& request, std::size_t good, std::size_t least) {
  auto made = std::make_unique<FailingSource>(good, least);
  const FailingSource& source = *made;
  Response response;
  response.setHeader("Content-Type", "text/plain");
  response.setSource(std::move(made));
  OutgoingResponse outgoing(&request, response, RequestBodyOutcome::Read, cfs::testing::kTestDate);
  Sent sent;
  for (;;) {
    const std::span<const std::string_view> pieces = outgoing.next();
    if (pieces.empty()) break;
    for (const std::string_view piece : pieces) sent.bytes += piece;
  }
  // Read after the loop, since a failure may come in any call of next().
  sent.failure = outgoing.failure();
  sent.fills = source.fills;
  sent.batches = source.batches;
  return sent;
}

// The 100 good bytes are fewer than the 2048 that are held before the head is sent, so the failure
// is known while the wire is still empty.
TEST(OutgoingResponse, ABodyThatFailsBeforeItsHeadSendsNothingAndCanBeMadeAgain) {
  const Request request = requestFor("GET /logs HTTP/1.1");
  const Sent sent = sendWith(request, 100, 0);
  EXPECT_EQ(sent.bytes, "");
  EXPECT_EQ(sent.failure, OutgoingResponse::Failure::BeforeHead);
}

// 200 KB is far more than is held, so the head has left before the source fails. The receiver can
// learn of the failure only from the missing last chunk; complete starts as true so that dechunk
// has to clear it.
TEST(OutgoingResponse, ABodyThatFailsAfterItsHeadEndsWithoutTheLastChunk) {
  const Request request = requestFor("GET /logs HTTP/1.1");
  const Sent sent = sendWith(request, 200 * 1024, 0);
  EXPECT_EQ(sent.failure, OutgoingResponse::Failure::AfterHead);
  EXPECT_NE(sent.bytes.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  bool complete = true;
  const std::string body = cfs::testing::dechunk(afterHead(sent.bytes), complete);
  EXPECT_FALSE(complete);
  EXPECT_LT(body.size(), 200u * 1024);
  EXPECT_EQ(body, std::string(body.size(), 'x'));
  EXPECT_GT(sent.batches, 1);
}

// A least size one byte above kMaxBufferedBody already rules out a Content-Length, so the head can
// be written without a single fill.
TEST(OutgoingResponse, HeadOfABodyKnownToBeLongMakesNoneOfIt) {
  const Request request = requestFor("HEAD /logs HTTP/1.1");
  const Sent sent = sendWith(request, 200 * 1024, kMaxBufferedBody + 1);
  EXPECT_EQ(sent.failure, OutgoingResponse::Failure::None);
  EXPECT_EQ(sent.fills, 0);
  EXPECT_EQ(sent.bytes.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(sent.bytes.ends_with("\r\n\r\n"));
}

}  // namespace
}  // namespace cfs::http
