/*
 * Passes whole request heads to parseRequestHead and checks how it settles a head that carries
 * Content-Length twice next to a transfer coding. Unequal lengths end in an error, although
 * chunked coding alone would give the body an end, while equal lengths parse and leave a mark on
 * the request.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "http/request_parser.hpp"

namespace cfs::http {
namespace {

using namespace std::string_view_literals;

// Heads that two readers could frame in two ways are refused, also where chunked coding
// would otherwise decide the length on its own.
TEST(RequestSmuggling, RefusesDifferingLengthsBesideChunkedCoding) {
  struct Case {
    std::string_view name, input;
    RequestError want;
  };
  // The second case sends the other length after the coding and in lower case, so names have to
  // compare without case and the check cannot end at Transfer-Encoding.
  constexpr Case kCases[] = {
      {"differing lengths, coding after them",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: chunked\r\n\r\n"sv,
       RequestError::BadRequest},
      {"differing lengths, coding between them",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nTransfer-Encoding: chunked\r\n"
       "content-length: 7\r\n\r\n"sv,
       RequestError::BadRequest},
      {"an unsupported coding still answers 501 first",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 5\r\n"
       "Transfer-Encoding: gzip\r\n\r\n"sv,
       RequestError::UnsupportedTransferEncoding},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Request request;
    const ParseResult result = parseRequestHead(c.input, request);
    EXPECT_EQ(result.state, ParseState::Error);
    EXPECT_EQ(result.error, c.want);
  }
}

// Both lengths say 4, so nothing contradicts: the coding decides the body, and the flag records
// that a length came with it.
TEST(RequestSmuggling, KeepsEqualLengthsBesideChunkedCodingAndClosesAfterThem) {
  Request request;
  const ParseResult result = parseRequestHead(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nContent-Length: 4\r\n"
      "Transfer-Encoding: chunked\r\n\r\n"sv,
      request);
  ASSERT_EQ(result.state, ParseState::Complete);
  EXPECT_EQ(request.bodyKind, BodyKind::Chunked);
  EXPECT_TRUE(request.bothLengthAndChunked);
}

}  // namespace
}  // namespace cfs::http
