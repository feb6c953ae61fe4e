/*
 * Checks parseRequestHead in two steps: tables of heads fix what a parse of the whole input
 * answers, and that answer is then the reference for the same heads cut short or fed in pieces.
 * The tables of accepted and refused heads are shared, so a row added to one of them is also tried
 * at every cut and in every division. HeadArrival drives the resumed parse, keeping the progress
 * between calls, while feedInPieces compares each step with a fresh parse of the bytes received so
 * far. The RequestParserLimit tests repeat this with heads around kMaxHeadBytes, where the size of
 * the pieces matters for the running time.
 */
#include "http/request_parser.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/persistence.hpp"
#include "support/head_pieces.hpp"

namespace cfs::http {
namespace {

using cfs::testing::HeadArrival;
using namespace std::string_view_literals;

// Gives the parser all of the input in one call without a HeadProgress, which makes it the
// reference for the resumed parses.
ParseResult parse(std::string_view in, Request& out) {
  return parseRequestHead(in, out);
}

ParseResult parse(std::string_view in) {
  Request request;
  return parseRequestHead(in, request);
}

// The member taken is left out: it says how much of its input one call used up, which depends on
// how the head was divided.
void expectSameResult(const ParseResult& got, const ParseResult& want) {
  EXPECT_EQ(got.state, want.state);
  EXPECT_EQ(got.error, want.error);
  EXPECT_EQ(got.headBytes, want.headBytes);
}

// The callback gets the name of the field with both values, so a mismatch names the field, and as
// EXPECT_EQ does not stop the test, several can show in one run.
void expectSameRequest(const Request& got, const Request& want) {
  cfs::testing::compareHeads(
      got, want, [](const char* field, const auto& a, const auto& b) { EXPECT_EQ(a, b) << field; });
}

// Handed to HeadArrival, which calls it with the rules it checks while bytes arrive; a broken rule
// is reported by its text and the test goes on.
void expectRule(bool holds, const char* rule) {
  EXPECT_TRUE(holds) << rule;
}

/// The size of each next piece in which a head arrives.
using Pieces = std::function<std::size_t()>;

/// Feeds `input` to one resumed parse, in pieces, until it decides or all of it has arrived.
/// Each call must answer as a parse of the bytes received so far given at once would.
ParseResult feedInPieces(std::string_view input, Request& out, const Pieces& nextPiece) {
  // One Request and one arrival serve the whole head, so what earlier pieces put into out has to
  // survive until the last one.
  HeadArrival arrival(input, out, expectRule);
  ParseResult result;
  do {
    // The sizes asked for may add up to more than the input, as the second piece of a cut does, so
    // the length to compare comes from received() and not from a sum.
    result = arrival.receive(nextPiece());
    SCOPED_TRACE("after " + std::to_string(arrival.received()) + " bytes");
    // Parses the whole prefix again after each piece, so the cost grows with the number of pieces
    // times the length. That is fine for the short table heads; long heads need large pieces.
    expectSameResult(result, parse(input.substr(0, arrival.received())));
  } while (result.state == ParseState::Incomplete && !arrival.allReceived());
  return result;
}

/// Ways of dividing a head of `size` bytes: byte by byte, in two pieces cut at every offset
/// (an empty first piece included), and in pieces of random sizes.
std::vector<std::pair<std::string, Pieces>> divisions(std::size_t size) {
  // For a head of n bytes this gives n + 6 ways: one byte by byte, n cuts and five random ones.
  // The 18 bytes of a bare HTTP/1.0 GET are thus fed in 24 ways.
  std::vector<std::pair<std::string, Pieces>> ways;
  ways.emplace_back("byte by byte", [] { return std::size_t{1}; });
  // Stops before size, as a cut there would be the undivided head, which the caller has already
  // parsed as its reference.
  for (std::size_t cut = 0; cut < size; ++cut) {
    // The closure changes its own flag: the first call gives the cut, later ones the full size,
    // which is enough for whatever is left. A division therefore serves for one feed; used again,
    // it would no longer cut.
    ways.emplace_back("cut at " + std::to_string(cut), [cut, size, first = true]() mutable {
      const std::size_t piece = first ? cut : size;
      first = false;
      return piece;
    });
  }
  for (unsigned seed = 1; seed <= 5; ++seed) {
    // The seed is fixed and part of the name, so a failing division can be run again. Sizes go
    // from 1 to 9, so each piece brings the head forward and most cuts fall inside a line or a
    // token.
    ways.emplace_back("random pieces, seed " + std::to_string(seed),
                      [random = std::mt19937(seed)]() mutable {
                        return std::uniform_int_distribution<std::size_t>(1, 9)(random);
                      });
  }
  return ways;
}

struct Accepted {
  std::string_view name, input;
  // The target is kept as it was sent; escapedPath and rawQuery are its two parts without the
  // question mark, with escapes left alone. From /logs?n=5 come /logs and n=5.
  std::string_view method, target, escapedPath, rawQuery;
  int major, minor;
};

// The less obvious rows: CONNECT has a target but an empty path, and needs no Host; an asterisk is
// its own path; an absolute-form target loses scheme and authority, and its host may differ from
// the Host field. PRI is the one head here with version 2.0. Each input ends where its head ends,
// which the tests that cut these heads rely on.
constexpr Accepted kAccepted[] = {
    {"plain GET", "GET /logs?n=5 HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/logs?n=5", "/logs", "n=5",
     1, 1},
    {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", "GET", "/", "/", "", 1, 1},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: x\n\r\n", "GET", "/", "/", "", 1, 1},
    {"empty lines before the request line", "\r\n\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
     "/", "/", "", 1, 1},
    {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 1, 0},
    {"method is case-sensitive", "get / HTTP/1.1\r\nHost: x\r\n\r\n", "get", "/", "/", "", 1, 1},
    {"extension method", "M-SEARCH * HTTP/1.1\r\nHost: x\r\n\r\n", "M-SEARCH", "*", "*", "", 1, 1},
    {"OPTIONS asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", "OPTIONS", "*", "*", "", 1, 1},
    {"CONNECT host:port needs no Host", "CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT",
     "example.com:443", "", "", 1, 1},
    {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\n", "PRI", "*", "*", "", 2, 0},
    {"absolute-form", "GET http://h:8/api/status?x HTTP/1.1\r\nHost: y\r\n\r\n", "GET",
     "http://h:8/api/status?x", "/api/status", "x", 1, 1},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "GET", "/", "/", "", 1, 1},
    {"IPv6 Host with zone", "GET / HTTP/1.1\r\nHost: [fe80::1%25en0]:80\r\n\r\n", "GET", "/", "/",
     "", 1, 1},
    {"obs-text in a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: caf\xC3\xA9\r\n\r\n", "GET", "/",
     "/", "", 1, 1},
    {"tab inside a value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\tb\r\n\r\n", "GET", "/", "/", "", 1,
     1},
    {"escaped path", "GET /a%20b/%2F HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a%20b/%2F",
     "/a%20b/%2F", "", 1, 1},
};

TEST(RequestParser, AcceptsWellFormedHeads) {
  for (const Accepted& c : kAccepted) {
    SCOPED_TRACE(c.name);
    Request request;
    const ParseResult result = parse(c.input, request);
    // The fields mean something only after a complete parse, so a row that fails here ends the
    // test instead of comparing them.
    ASSERT_EQ(result.state, ParseState::Complete);
    EXPECT_EQ(result.error, RequestError::None);
    // Empty lines before the request line count as part of the head: the row with \r\n\n\r\n in
    // front has 5 such bytes, and a caller that skips headBytes must skip them too.
    EXPECT_EQ(result.headBytes, c.input.size());
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.target);
    EXPECT_EQ(request.escapedPath, c.escapedPath);
    EXPECT_EQ(request.rawQuery, c.rawQuery);
    EXPECT_EQ(request.versionMajor, c.major);
    EXPECT_EQ(request.versionMinor, c.minor);
  }
}

// Five field lines: X-A and x-a are counted one by one although their names differ only in case.
// The blanks and tabs around 12 must be gone before it is read as a number. Connection lists both
// options and both flags are set; which of them wins is left to the functions that read the flags.
TEST(RequestParser, CountsTheFieldLinesAndReadsTrimmedValues) {
  Request request;
  const std::string_view in =
      "POST / HTTP/1.1\r\nHost: x\r\nX-A: \t one two \t\r\nx-a:3\r\n"
      "content-LENGTH: \t 12 \t\r\nConnection:\tkeep-alive ,\t close\t\r\n\r\n";
  ASSERT_EQ(parse(in, request).state, ParseState::Complete);
  EXPECT_EQ(request.fieldLines, 5u);
  EXPECT_EQ(request.framing, RequestFraming::Length);
  EXPECT_EQ(request.contentLength, 12u);
  EXPECT_TRUE(request.connectionClose);
  EXPECT_TRUE(request.connectionKeepAlive);
}

// A head's field lines are taken as they arrive, so that a connection holds the request line
// and hardly more, however long the head; the request line is held until it has ended.
TEST(RequestParser, TakesFieldLinesAsTheyArrive) {
  std::string head = "GET /" + std::string(3000, 'p') + " HTTP/1.1\r\nHost: x\r\n";
  // The offset just past the line feed, 3016 here: 5 bytes up to the slash, 3000 of path and 11
  // for the version and line end.
  const std::size_t requestLine = head.find('\n') + 1;
  // Starts at 1 for the Host line already in the head.
  std::size_t fields = 1;
  // A field line adds 911 bytes and the last one starts below kMaxHeadBytes - 1000, so with the
  // final CR LF the head stays at least 88 bytes under the limit.
  for (; head.size() < kMaxHeadBytes - 1000; ++fields) {
    head += "X-Field: " + std::string(900, 'v') + "\r\n";
  }
  head += "\r\n";
  Request request;
  HeadArrival arrival(head, request, expectRule);
  std::mt19937 random(3);
  ParseResult result;
  std::size_t mostHeldAfterRequestLine = 0;
  do {
    result = arrival.receive(std::uniform_int_distribution<std::size_t>(1, 5000)(random));
    if (arrival.received() < requestLine) {
      // Until its line feed arrives the request line is not taken, not even in part, so everything
      // received is still held.
      EXPECT_EQ(arrival.held(), arrival.received());
    } else {
      mostHeldAfterRequestLine = std::max(mostHeldAfterRequestLine, arrival.held());
    }
  } while (result.state == ParseState::Incomplete);
  EXPECT_EQ(result.state, ParseState::Complete);
  EXPECT_EQ(result.headBytes, head.size());
  // Zero even though a random piece will often end inside a field line: the parser has to take an
  // unfinished line as well and carry what it needs of it in its progress.
  EXPECT_EQ(mostHeldAfterRequestLine, 0u);
  EXPECT_EQ(request.fieldLines, fields);
}

TEST(RequestParser, ConsumesOnlyTheHead) {
  const std::string_view head = "POST /logs HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  const std::string in = std::string(head) + "bodyGET / HTTP/1.1\r\n";
  Request request;
  const ParseResult result = parse(in, request);
  ASSERT_EQ(result.state, ParseState::Complete);
  // The head is 51 bytes, and headBytes must point at the b of body. Counting any of the four body
  // bytes or the next request would make the caller lose data.
  EXPECT_EQ(result.headBytes, head.size());
}

// The length is 0 unless the framing is Length, and both is true when Content-Length and an
// applied chunked coding stand together.
struct Framing {
  std::string_view name, input;
  RequestFraming kind;
  std::uint64_t length;
  bool both;
};

// No body and a Content-Length of 0 are different framings. The largest length is 2^63-1; one more
// is refused in kRefused. A single length beside chunked coding is not even read as a number, so
// nonsense passes there and leaves contentLength at 0. For HTTP/1.0 the coding is ignored
// altogether, which is why gzip, refused in 1.1, does no harm to the length of 3.
constexpr Framing kFraming[] = {
    {"no body", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", RequestFraming::None, 0, false},
    {"Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n",
     RequestFraming::Length, 12, false},
    {"Content-Length zero", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n",
     RequestFraming::Length, 0, false},
    {"largest Content-Length",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775807\r\n\r\n",
     RequestFraming::Length, 9223372036854775807u, false},
    {"repeated equal lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\ncontent-length:  5\r\n\r\n",
     RequestFraming::Length, 5, false},
    {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n",
     RequestFraming::Chunked, 0, false},
    {"chunked wins over a length",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: nonsense\r\nTransfer-Encoding: chunked\r\n\r\n",
     RequestFraming::Chunked, 0, true},
    {"Transfer-Encoding ignored for HTTP/1.0",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\n",
     RequestFraming::Length, 3, false},
};

TEST(RequestParser, ReadsHowTheBodyIsDelimited) {
  for (const Framing& c : kFraming) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_EQ(parse(c.input, request).state, ParseState::Complete);
    EXPECT_EQ(request.framing, c.kind);
    EXPECT_EQ(request.contentLength, c.length);
    EXPECT_EQ(request.bothLengthAndChunked, c.both);
  }
}

// What is wanted of two functions that judge the parsed Request, followed by the parser's own
// expectsContinue flag.
struct Options {
  std::string_view name, input;
  bool endsConnection, http10Stays, expectsContinue;
};

// Options are compared as whole list members and without regard to case, over all Connection
// fields together: CLOSE counts, closed does not. Where close and keep-alive meet, close wins in
// both versions. The version sets the default, so 1.0 without keep-alive ends the connection, and
// an Expect field there has no effect.
constexpr Options kOptions[] = {
    {"1.1 persists", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, false, false},
    {"1.1 close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive, CLOSE\r\n\r\n", true, false,
     false},
    {"close in a second field",
     "GET / HTTP/1.1\r\nHost: x\r\nConnection: upgrade\r\nConnection: close\r\n\r\n", true, false,
     false},
    {"close only as a whole token", "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n\r\n",
     false, false, false},
    {"1.0 closes by default", "GET / HTTP/1.0\r\n\r\n", true, false, false},
    {"1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, false},
    {"1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", true,
     false, false},
    {"1.1 expects continue", "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n", false,
     false, true},
    {"1.0 cannot expect continue", "PUT / HTTP/1.0\r\nExpect: 100-continue\r\n\r\n", true, false,
     false},
    {"HTTP/2 preface closes", "PRI * HTTP/2.0\r\n\r\n", true, false, false},
};

TEST(RequestParser, ReadsConnectionOptions) {
  for (const Options& c : kOptions) {
    SCOPED_TRACE(c.name);
    Request request;
    ASSERT_EQ(parse(c.input, request).state, ParseState::Complete);
    // Derived from the version and the connection flags of the Request, so a wrong flag left by
    // the parser shows up here as a wrong decision.
    EXPECT_EQ(requestEndsConnection(request), c.endsConnection);
    EXPECT_EQ(http10AsksToStay(request), c.http10Stays);
    EXPECT_EQ(request.expectsContinue, c.expectsContinue);
  }
}

// Inputs with a NUL byte are written with the sv suffix; without it the view would be made from a
// char pointer and end at the NUL, and the row would test a shorter head.
struct Refused {
  std::string_view name, input;
  RequestError want;
};

// The last group fixes which fault is answered. Broken field lines and a second Host come first,
// then the coding, the length, the version and the Host; bad names and values come last, the
// earlier line deciding between them and the name before the value within a line. So HTTP/1.2 with
// gzip gets UnsupportedTransferEncoding, and HTTP/1.2 without Host gets VersionNotSupported. A PRI
// head with fields passes the version check but is no longer excused from having a Host.
constexpr Refused kRefused[] = {
    // Request line.
    {"NUL in method", "G\0T / HTTP/1.1\r\nHost: x\r\n\r\n"sv, RequestError::BadRequest},
    {"empty method", " / HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"one blank only", "GET /\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"empty target", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"extra word", "GET / HTTP/1.1 x\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"two-digit version", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"truncated version", "GET / HTTP/1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"CR alone ends no line", "GET / HTTP/1.1\r\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"control byte in target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"DEL in target", "GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"bad escape", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"relative target", "GET logs HTTP/1.1\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"CONNECT to a bad port", "CONNECT h:x HTTP/1.1\r\n\r\n", RequestError::BadRequest},
    {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", RequestError::VersionNotSupported},
    {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", RequestError::VersionNotSupported},
    {"HTTP/2.0 other than the preface", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
     RequestError::VersionNotSupported},
    {"HTTP/3.0", "GET / HTTP/3.0\r\nHost: x\r\n\r\n", RequestError::VersionNotSupported},
    // Field lines.
    {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n",
     RequestError::BadRequest},
    {"blank before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n",
     RequestError::BadRequest},
    {"no colon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", RequestError::BadRequest},
    {"blank before the colon", "GET / HTTP/1.1\r\nHost: x\r\nX-A : b\r\n\r\n",
     RequestError::InvalidHeaderName},
    {"empty name", "GET / HTTP/1.1\r\nHost: x\r\n: b\r\n\r\n", RequestError::InvalidHeaderName},
    {"slash in name", "GET / HTTP/1.1\r\nHost: x\r\nX/A: b\r\n\r\n",
     RequestError::InvalidHeaderName},
    {"NUL in value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"sv,
     RequestError::InvalidHeaderValue},
    {"bare CR in value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n",
     RequestError::InvalidHeaderValue},
    {"DEL in value", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x7f\r\n\r\n",
     RequestError::InvalidHeaderValue},
    // Host.
    {"no Host in 1.1", "GET / HTTP/1.1\r\n\r\n", RequestError::MissingHost},
    {"Host with a blank in its name counts as none", "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
     RequestError::MissingHost},
    {"PRI with fields is no preface", "PRI * HTTP/2.0\r\nX-A: b\r\n\r\n",
     RequestError::MissingHost},
    {"two Host fields", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", RequestError::BadRequest},
    {"slash in Host", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", RequestError::MalformedHost},
    {"obs-text in Host", "GET / HTTP/1.1\r\nHost: caf\xC3\xA9\r\n\r\n",
     RequestError::MalformedHost},
    // Body framing.
    {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
    {"two coding fields",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
     "chunked\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
    {"empty coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
    {"different lengths",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     RequestError::BadRequest},
    {"signed length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n",
     RequestError::BadRequest},
    {"empty length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n",
     RequestError::BadRequest},
    {"length list", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\n",
     RequestError::BadRequest},
    {"length beyond 2^63-1",
     "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
     RequestError::BadRequest},
    // Which reply wins when a head has several faults.
    {"coding before version", "GET / HTTP/1.2\r\nTransfer-Encoding: gzip\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
    {"version before Host", "GET / HTTP/1.2\r\n\r\n", RequestError::VersionNotSupported},
    {"missing Host before a bad name", "GET / HTTP/1.1\r\nX A: b\r\n\r\n",
     RequestError::MissingHost},
    {"bad Host before a bad value", "GET / HTTP/1.1\r\nX-A: \x01\r\nHost: {\r\n\r\n",
     RequestError::MalformedHost},
    {"broken field line before a missing Host", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
     RequestError::BadRequest},
    {"broken field line before a coding",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n folded\r\n\r\n",
     RequestError::BadRequest},
    {"broken field line before an earlier bad name",
     "GET / HTTP/1.1\r\nHost: x\r\nX A: b\r\nNoColon\r\n\r\n", RequestError::BadRequest},
    {"two Host fields before a coding",
     "POST / HTTP/1.1\r\nHost: a\r\nHost: b\r\nTransfer-Encoding: gzip\r\n\r\n",
     RequestError::BadRequest},
    {"two Host fields before a malformed one", "GET / HTTP/1.1\r\nHost: {\r\nHost: x\r\n\r\n",
     RequestError::BadRequest},
    {"coding before a missing Host", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
    {"bad length before version", "POST / HTTP/1.2\r\nContent-Length: x\r\n\r\n",
     RequestError::BadRequest},
    {"version before a malformed Host", "GET / HTTP/1.2\r\nHost: {\r\n\r\n",
     RequestError::VersionNotSupported},
    {"bad name before a later bad value",
     "GET / HTTP/1.1\r\nHost: x\r\nX A: b\r\nX-B: \x01\r\n\r\n", RequestError::InvalidHeaderName},
    {"bad value before a later bad name",
     "GET / HTTP/1.1\r\nHost: x\r\nX-B: \x01\r\nX A: b\r\n\r\n", RequestError::InvalidHeaderValue},
    {"bad name before a bad value on one line", "GET / HTTP/1.1\r\nHost: x\r\nX A: \x01\r\n\r\n",
     RequestError::InvalidHeaderName},
};

// Takes a span so that tables of different lengths can share it. The checks do not stop at a
// failure, so one run shows every row that is off.
void expectRefused(std::span<const Refused> cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseResult result = parse(c.input);
    EXPECT_EQ(result.state, ParseState::Error);
    EXPECT_EQ(result.error, c.want);
  }
}

TEST(RequestParser, RefusesMalformedHeads) {
  expectRefused(kRefused);
}

// Smuggling: a head that two readers could frame in two ways is refused, also where chunked
// coding would otherwise decide the length on its own.
constexpr Refused kRefusedBesideChunked[] = {
    {"differing lengths, coding after them",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     RequestError::BadRequest},
    {"differing lengths, coding between them",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n"
     "content-length: 7\r\n\r\n",
     RequestError::BadRequest},
    {"lengths that differ only in a blank inside",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4 4\r\nContent-Length: 4\t4\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     RequestError::BadRequest},
    {"long lengths that differ only in their last byte",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0000000000000000000000000000000000000007\r\n"
     "Content-Length: 0000000000000000000000000000000000000008\r\n"
     "Transfer-Encoding: chunked\r\n\r\n",
     RequestError::BadRequest},
    {"an unsupported coding still answers 501 first",
     "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n"
     "Transfer-Encoding: gzip\r\n\r\n",
     RequestError::UnsupportedTransferEncoding},
};

// A single nonsense length beside chunked coding is accepted, but two that differ are refused
// although neither would be used. Values are compared as bytes, so 4 4 with a blank and with a tab
// are different, and the long pair shows that the comparison has to reach the last byte.
TEST(RequestParser, RefusesDifferingLengthsBesideChunkedCoding) {
  expectRefused(kRefusedBesideChunked);
}

// The junk starts and ends with a letter, so trimming leaves all of its 70020 bytes, and it is no
// number, so only a comparison of bytes can find the two values equal.
TEST(RequestParser, KeepsEqualLengthsBesideChunkedCodingAndClosesAfterThem) {
  // Equal as their values are compared: trimmed, and byte for byte inside, however long.
  const std::string junk = "not a length," + std::string(70000, ' ') + "\tat all";
  // In the second input one value has blanks around it and the other follows its colon directly;
  // they are equal only after trimming.
  const std::string inputs[] = {
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 4\r\n"
      "Transfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: \t" + junk + "  \r\nContent-Length:" + junk +
          "\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const std::string& input : inputs) {
    Request request;
    const ParseResult result = parse(input, request);
    ASSERT_EQ(result.state, ParseState::Complete);
    EXPECT_EQ(request.framing, RequestFraming::Chunked);
    EXPECT_TRUE(request.bothLengthAndChunked);
  }
  // The values agree for 70020 bytes and then one has an exclamation mark more. A comparison that
  // looked at a limited prefix would take them for equal.
  const std::string differing = "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + junk +
                                "\r\nContent-Length: " + junk +
                                "!\r\nTransfer-Encoding: chunked\r\n\r\n";
  EXPECT_EQ(parse(differing).error, RequestError::BadRequest);
}

TEST(RequestParser, GivesTheSameAnswerWhenCutAtEveryOffset) {
  std::vector<std::string_view> inputs;
  for (const Accepted& c : kAccepted) inputs.push_back(c.input);
  for (const Refused& c : kRefused) inputs.push_back(c.input);
  for (const Refused& c : kRefusedBesideChunked) inputs.push_back(c.input);
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(std::string(input)));
    Request whole;
    const ParseResult want = parse(input, whole);
    // Runs from the empty prefix to one byte short of the whole, so none of the prefixes contains
    // a finished head.
    for (std::size_t cut = 0; cut < input.size(); ++cut) {
      // Only the prefix is copied, so a read past it is caught by the sanitizers.
      const std::string prefix(input.substr(0, cut));
      const ParseResult part = parse(prefix);
      // An accepted head has None as its wanted error, so for those inputs an error on a prefix
      // fails the test.
      if (part.state == ParseState::Error) {
        // A request line that cannot be read is refused before the rest arrives.
        EXPECT_EQ(part.error, want.error) << "cut at " << cut;
      } else {
        EXPECT_EQ(part.state, ParseState::Incomplete) << "cut at " << cut;
      }
    }
    // Parsed once more into a new Request after all the prefixes, to show that the answer depends
    // on the input alone and not on earlier calls.
    Request again;
    const ParseResult result = parse(input, again);
    EXPECT_EQ(result.state, want.state);
    EXPECT_EQ(result.error, want.error);
    EXPECT_EQ(result.headBytes, want.headBytes);
    EXPECT_EQ(again.escapedPath, whole.escapedPath);
    EXPECT_EQ(again.fieldLines, whole.fieldLines);
  }
}

// The line feed after the bad escape is enough to refuse, though the blank line is still to come.
// The second input has the same shape with a good request line and has to wait.
TEST(RequestParser, RefusesABadRequestLineBeforeTheHeadEnds) {
  const ParseResult result = parse("GET /%zz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(result.state, ParseState::Error);
  EXPECT_EQ(result.error, RequestError::BadRequest);
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nHost: x\r\n").state, ParseState::Incomplete);
}

// Only a bad request line is refused before the head ends; every other fault waits for the end,
// since which reply most of them get depends on lines still to come.
TEST(RequestParser, WaitsForTheEndOfTheHeadForEveryOtherFault) {
  // None of these has its blank line yet. The HTTP/1.2 head shows why waiting matters: ended now
  // it would get VersionNotSupported, but with a gzip coding on the next line it gets
  // UnsupportedTransferEncoding.
  constexpr std::string_view kUnended[] = {
      "GET / HTTP/1.1\r\nNoColon\r\n",
      "GET / HTTP/1.1\r\n folded\r\n",
      "GET / HTTP/1.1\r\nX A: b\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n",
      "GET / HTTP/1.2\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n",
  };
  for (const std::string_view input : kUnended) {
    SCOPED_TRACE(::testing::PrintToString(std::string(input)));
    EXPECT_EQ(parse(input).state, ParseState::Incomplete);
  }
}

TEST(RequestParser, GivesTheSameAnswerFedInPieces) {
  std::vector<std::string_view> inputs;
  for (const Accepted& c : kAccepted) inputs.push_back(c.input);
  for (const Refused& c : kRefused) inputs.push_back(c.input);
  for (const Refused& c : kRefusedBesideChunked) inputs.push_back(c.input);
  // A pipelined request after a body, a CR that turns out to start the request line, and empty
  // lines alone.
  inputs.push_back("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbodyGET / HTTP/1.1\r\n");
  // After the third byte the parser cannot tell whether the CR belongs to another empty line or
  // begins the request line; the G that follows settles it, wherever the pieces were cut.
  inputs.push_back("\r\n\rGET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // Never reaches a request line, so the feed stops because the input has run out and not because
  // of a decision.
  inputs.push_back("\n\r\n\n\r");
  for (const std::string_view input : inputs) {
    SCOPED_TRACE(::testing::PrintToString(std::string(input)));
    Request whole;
    const ParseResult want = parse(input, whole);
    for (const auto& [way, pieces] : divisions(input.size())) {
      SCOPED_TRACE(way);
      // New for each division, so that fields filled by an earlier one cannot hide what this one
      // misses.
      Request request;
      expectSameResult(feedInPieces(input, request, pieces), want);
      // After an error or an unfinished head the contents of the Request are not compared.
      if (want.state == ParseState::Complete) expectSameRequest(request, whole);
    }
  }
}

// The same Request serves two heads, as on a connection that stays open. The first sets the close
// option and the second does not, so a flag that was not reset would differ from the Request
// parsed alone at the end.
TEST(RequestParser, StartsEachHeadAfreshWithAFreshProgress) {
  Request request;
  HeadProgress first;
  ASSERT_EQ(
      parseRequestHead("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", request, first)
          .state,
      ParseState::Complete);
  HeadProgress second;
  const std::string_view next = "GET /b HTTP/1.1\r\nHost: y\r\n\r\n";
  // The request line is 17 bytes, so 20 bytes cut the head inside the name Host.
  const ParseResult start = parseRequestHead(next.substr(0, 20), request, second);
  ASSERT_EQ(start.state, ParseState::Incomplete);
  // Resumes at start.taken and not at 20: bytes the first call did not take must be given again,
  // in front of the new ones, together with the same progress.
  ASSERT_EQ(parseRequestHead(next.substr(start.taken), request, second).state,
            ParseState::Complete);
  Request alone;
  parse(next, alone);
  expectSameRequest(request, alone);
}

class RequestParserLimit : public ::testing::Test {
 public:
  /// A head of exactly `size` bytes with one long field.
  static std::string headOf(std::size_t size) {
    // The fixed text is 33 bytes before the value and 4 after it, so size must be at least 37. A
    // size of 100 gives a value of 63 letters.
    const std::string start = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: ";
    const std::string end = "\r\n\r\n";
    return start + std::string(size - start.size() - end.size(), 'a') + end;
  }
};

// The bytes after the blank line are beyond the limit but belong to no head, so they must not
// count against it.
TEST_F(RequestParserLimit, AcceptsAHeadOfExactlyTheLimit) {
  const std::string head = headOf(kMaxHeadBytes);
  const ParseResult result = parse(head + "more");
  EXPECT_EQ(result.state, ParseState::Complete);
  EXPECT_EQ(result.headBytes, kMaxHeadBytes);
}

TEST_F(RequestParserLimit, RefusesAHeadOneByteLonger) {
  const std::string head = headOf(kMaxHeadBytes + 1);
  const ParseResult result = parse(head);
  EXPECT_EQ(result.state, ParseState::Error);
  EXPECT_EQ(result.error, RequestError::HeadTooLarge);
}

// With exactly kMaxHeadBytes received and no end in sight the parser still waits; the next byte
// brings the refusal, without the other 99 having to arrive.
TEST_F(RequestParserLimit, WaitsUpToTheLimitAndRefusesBeyond) {
  const std::string head = headOf(kMaxHeadBytes + 100);
  EXPECT_EQ(parse(std::string_view(head).substr(0, kMaxHeadBytes)).state, ParseState::Incomplete);
  const ParseResult beyond = parse(std::string_view(head).substr(0, kMaxHeadBytes + 1));
  EXPECT_EQ(beyond.state, ParseState::Error);
  EXPECT_EQ(beyond.error, RequestError::HeadTooLarge);
}

TEST_F(RequestParserLimit, CountsEmptyLinesBeforeTheRequestLine) {
  const std::string flood(kMaxHeadBytes + 2, '\n');
  EXPECT_EQ(parse(flood).error, RequestError::HeadTooLarge);
  // The request alone is 18 bytes, but with the line feeds before it the head comes to
  // kMaxHeadBytes + 8. Were empty lines skipped uncounted, a client could send them without end.
  std::string late(kMaxHeadBytes - 10, '\n');
  late += "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(parse(late).error, RequestError::HeadTooLarge);
}

// Owns its strings, unlike the table rows, because these heads are put together at run time from
// the limit.
struct LongHead {
  std::string name, input;
  RequestError want;
};

/// Heads that do not end within the limit: a fault in a line that ended within it still decides
/// the reply where it would have been reported before a complete head's own checks.
std::vector<LongHead> longHeads() {
  // As long as the limit by itself, so whatever stands before it pushes the end of the filler
  // beyond.
  const std::string filler(kMaxHeadBytes, 'a');
  // Broken lines and bad request lines are reported once their own line has ended within the
  // limit. A bad name or a missing Host is judged at the end of the head, which is never reached,
  // so the size decides. The same holds for a fault that lies behind the filler, where it is not
  // read at all.
  return {
      {"broken line before the limit", "GET / HTTP/1.1\r\nNoColon\r\n" + filler,
       RequestError::BadRequest},
      {"bad request line", "GET /%zz HTTP/1.1\r\n" + filler, RequestError::BadRequest},
      {"request line ending beyond the limit", "GET /" + filler + "%zz HTTP/1.1\r\n\r\n",
       RequestError::HeadTooLarge},
      {"broken line beyond the limit",
       "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + filler + "\r\nNoColon\r\n\r\n",
       RequestError::HeadTooLarge},
      {"bad name is no reason before the head ends", "GET / HTTP/1.1\r\nX A: b\r\n" + filler,
       RequestError::HeadTooLarge},
      {"missing Host is no reason before the head ends", "GET / HTTP/1.1\r\n" + filler,
       RequestError::HeadTooLarge},
  };
}

TEST_F(RequestParserLimit, DecidesByTheLinesThatEndedWithinTheLimit) {
  for (const LongHead& c : longHeads()) {
    SCOPED_TRACE(c.name);
    const ParseResult result = parse(c.input);
    EXPECT_EQ(result.state, ParseState::Error);
    EXPECT_EQ(result.error, c.want);
  }
}

/// Heads near and beyond the limit, ended and not.
std::vector<LongHead> headsAroundTheLimit() {
  // The heads that are too long are taken over, and heads that just fit are added, so both
  // outcomes are tried with the same feeding.
  std::vector<LongHead> heads = longHeads();
  for (const std::string lineEnd : {"\r\n", "\n"}) {
    std::string fields = "GET / HTTP/1.1" + lineEnd + "Host: x" + lineEnd;
    while (fields.size() < kMaxHeadBytes - 100) fields += "X-Field: value" + lineEnd;
    // The last field starts below kMaxHeadBytes - 100 and is at most 16 bytes, so the head still
    // fits with its closing line end. Many short lines test the bookkeeping per line, where one
    // long field tests the bytes within a line.
    heads.push_back({"many short fields ending in " + ::testing::PrintToString(lineEnd),
                     fields + lineEnd, RequestError::None});
  }
  heads.push_back({"one field up to the limit", RequestParserLimit::headOf(kMaxHeadBytes) + "more",
                   RequestError::None});
  heads.push_back({"one byte beyond the limit", RequestParserLimit::headOf(kMaxHeadBytes + 1),
                   RequestError::HeadTooLarge});
  heads.push_back({"empty lines beyond the limit", std::string(kMaxHeadBytes + 1, '\n'),
                   RequestError::HeadTooLarge});
  return heads;
}

TEST_F(RequestParserLimit, GivesTheSameAnswerFedInPieces) {
  for (const LongHead& c : headsAroundTheLimit()) {
    SCOPED_TRACE(c.name);
    Request whole;
    const ParseResult want = parse(c.input, whole);
    // Checks the reference itself first; otherwise a whole and a resumed parse that were wrong in
    // the same way would agree unnoticed.
    EXPECT_EQ(want.error, c.want);
    // Made anew for each head, so its pieces do not change when heads are added before it.
    std::mt19937 random(7);
    Request request;
    const ParseResult got = feedInPieces(c.input, request, [&random] {
      // Up to 262144 bytes a piece, since feedInPieces parses the whole prefix again after each
      // one; small pieces would make that far too slow at this length.
      return std::uniform_int_distribution<std::size_t>(1, 1 << 18)(random);
    });
    expectSameResult(got, want);
    if (want.state == ParseState::Complete) expectSameRequest(request, whole);
  }
}

// Without resuming, a head sent byte by byte would be searched again for every byte: a megabyte
// costs half a million million looks. Resumed, each byte is looked at twice at most.
TEST_F(RequestParserLimit, LooksAtEachByteAtMostTwiceWhenFedByteByByte) {
  for (const LongHead& c : headsAroundTheLimit()) {
    SCOPED_TRACE(c.name);
    Request request;
    HeadArrival arrival(c.input, request, expectRule);
    ParseResult result;
    // Relies on a new ParseResult being Incomplete. The answer is compared once, after the loop,
    // because a fresh parse for every byte would bring back the quadratic cost that resuming
    // avoids.
    while (result.state == ParseState::Incomplete && !arrival.allReceived()) {
      result = arrival.receive(1);
    }
    Request whole;
    expectSameResult(result, parse(c.input, whole));
    if (result.state == ParseState::Complete) expectSameRequest(request, whole);
    const std::size_t received = arrival.received();
    EXPECT_LE(arrival.progress().bytesExamined, 2 * received);
    // The lower bound shows that the counter really counts, as one stuck at zero would pass the
    // upper bound. It is capped at kMaxHeadBytes because a byte beyond the limit can be refused by
    // its position without being looked at.
    EXPECT_GE(arrival.progress().bytesExamined, std::min(received, kMaxHeadBytes));
  }
}

}  // namespace
}  // namespace cfs::http
