/*
 * Checks the decoder of chunked request bodies for its verdict, the bytes it takes and the data
 * bytes it counts. The helper decode() plays the connection: it feeds a body in pieces and keeps
 * untaken bytes for the next feed, so the tables of well-formed and malformed bodies need only the
 * text and what is expected. Other tests call the decoder directly, to see that it leaves the
 * bytes after a body alone and that Done and Error are final.
 */
#include "http/chunked_reader.hpp"

#include <gtest/gtest.h>

#include <string>

namespace cfs::http {
namespace {

using namespace std::string_view_literals;

struct Outcome {
  ChunkedDecoder::State state;
  std::size_t taken;
  std::uint64_t dataBytes;
};

/// Feeds `in` in pieces cut at `cuts`, as a connection would after each read: untaken
/// bytes stay in front of the next piece.
Outcome decode(std::string_view in, std::vector<std::size_t> cuts = {}) {
  ChunkedDecoder decoder;
  // The end of the input is the last cut, so whatever the given cuts leave over is fed too. For 5
  // bytes and a cut at 3 the pieces are bytes 0 to 2 and 3 to 4.
  cuts.push_back(in.size());
  std::string pending;
  std::size_t fed = 0;
  std::size_t total = 0;
  std::uint64_t data = 0;
  ChunkedDecoder::State state = ChunkedDecoder::State::NeedMore;
  for (const std::size_t cut : cuts) {
    // The cuts must not descend: with a cut below fed the unsigned difference would wrap and the
    // piece would run to the end of the input.
    pending += in.substr(fed, cut - fed);
    fed = cut;
    std::size_t taken = 0;
    state = decoder.feed(pending, taken, data);
    EXPECT_LE(taken, pending.size());
    total += taken;
    // Only what the decoder took is dropped. An unfinished line it left is seen again with the
    // next piece joined to it, so total counts each byte once.
    pending.erase(0, taken);
    // Done and Error are final, so later pieces are not fed and total stays at the bytes taken up
    // to the verdict.
    if (state != ChunkedDecoder::State::NeedMore) break;
  }
  return {state, total, data};
}

struct Decodable {
  std::string_view name, body;
  std::uint64_t dataBytes;
};

// Sizes are hexadecimal, so 5 and A make 5 + 10 = 15 data bytes, and a and B make 10 + 11 = 21.
// Size lines, extensions and trailer fields are taken but not counted as data. The last row's four
// data bytes are two line ends, which must be passed over by count and not read as framing.
constexpr Decodable kDecodable[] = {
    {"empty body", "0\r\n\r\n", 0},
    {"two chunks", "5\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", 15},
    {"upper and lower hex", "a\r\n0123456789\r\nB\r\n0123456789a\r\n0\r\n\r\n", 21},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 5},
    {"extensions", "5;name=value;x=\"q s\"\r\nhello\r\n0;last\r\n\r\n", 5},
    {"blanks before an extension", "5 \t;x\r\nhello\r\n0 \r\n\r\n", 5},
    {"trailer fields", "1\r\nx\r\n0\r\nChecksum: abc\r\nX-More:\r\n\r\n", 1},
    {"data holding line ends", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 4},
};

TEST(ChunkedDecoder, DecodesWellFormedBodies) {
  for (const Decodable& c : kDecodable) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = decode(c.body);
    EXPECT_EQ(outcome.state, ChunkedDecoder::State::Done);
    EXPECT_EQ(outcome.taken, c.body.size());
    EXPECT_EQ(outcome.dataBytes, c.dataBytes);
  }
}

TEST(ChunkedDecoder, GivesTheSameResultWhenCutAtEveryOffset) {
  for (const Decodable& c : kDecodable) {
    SCOPED_TRACE(c.name);
    // The offsets include both ends: a cut at 0 feeds an empty piece first, and a cut at the full
    // size must reach Done before the second piece.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      const Outcome outcome = decode(c.body, {cut});
      EXPECT_EQ(outcome.state, ChunkedDecoder::State::Done) << "cut at " << cut;
      EXPECT_EQ(outcome.taken, c.body.size()) << "cut at " << cut;
      EXPECT_EQ(outcome.dataBytes, c.dataBytes) << "cut at " << cut;
    }
  }
}

TEST(ChunkedDecoder, LeavesTheNextRequestUnread) {
  // The body is 13 bytes: 3 for the size line, 5 for the data with its line end and 5 for the last
  // chunk with the empty line. The decoder must report those 13 although more bytes lie in the
  // same buffer.
  const std::string_view body = "3\r\nabc\r\n0\r\n\r\n";
  const std::string in = std::string(body) + "GET / HTTP/1.1\r\n";
  ChunkedDecoder decoder;
  std::size_t taken = 0;
  std::uint64_t data = 0;
  EXPECT_EQ(decoder.feed(in, taken, data), ChunkedDecoder::State::Done);
  EXPECT_EQ(taken, body.size());
}

// Each text is the beginning of a valid body, so it must not be refused early; even the last one
// lacks a single LF.
TEST(ChunkedDecoder, NeedsMoreUntilTheFinalEmptyLine) {
  for (const std::string_view partial :
       {""sv, "5"sv, "5\r\nhel"sv, "5\r\nhello\r\n0\r\n"sv, "0\r\nX: y\r\n"sv, "0\r\n\r"sv}) {
    SCOPED_TRACE(partial);
    EXPECT_EQ(decode(partial).state, ChunkedDecoder::State::NeedMore);
  }
}

struct Malformed {
  std::string_view name, body;
};

// Each row breaks one rule of the framing. The seventeen digits still spell 5, so the count of
// digits is limited and not just the value, and 8000000000000000 is 2^63, the first size past the
// largest allowed. In the row of data longer than its size, the second l of hello stands where the
// CR belongs.
const Malformed kMalformed[] = {
    {"no size", "\r\nhello\r\n0\r\n\r\n"},
    {"not hex", "g\r\n"},
    {"sign", "+5\r\nhello\r\n0\r\n\r\n"},
    {"seventeen digits", "00000000000000005\r\nhello\r\n0\r\n\r\n"},
    {"size beyond 2^63-1", "8000000000000000\r\n"},
    {"CR without LF after the size", "5\rhello\r\n0\r\n\r\n"},
    {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n"},
    {"CR without LF after the data", "3\r\nabc\rx0\r\n\r\n"},
    {"bare LF line ends throughout", "5\nhello\n0\n\n"},
    {"bare LF after the size", "5\nhello\r\n0\r\n\r\n"},
    {"bare LF after an extension", "5;x=y\nhello\r\n0\r\n\r\n"},
    {"bare LF after the data", "5\r\nhello\n0\r\n\r\n"},
    {"bare LF after the last chunk", "0\n\r\n"},
    {"bare LF ending a trailer field", "0\r\nX: y\n\r\n"},
    {"bare LF as the final line", "0\r\n\n"},
    {"control byte in an extension", "3;a\x01\r\nabc\r\n0\r\n\r\n"},
    {"trailer without a colon", "0\r\nnocolon\r\n\r\n"},
    {"folded trailer", "0\r\nX: a\r\n b\r\n\r\n"},
    {"bare CR in a trailer", "0\r\nX: a\rb\r\n\r\n"},
};

TEST(ChunkedDecoder, RefusesMalformedBodies) {
  for (const Malformed& c : kMalformed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.body).state, ChunkedDecoder::State::Error);
  }
}

TEST(ChunkedDecoder, BoundsTheLengthOfALine) {
  // Two bytes for the size and semicolon plus the full limit of x pass the limit even before the
  // line end is counted.
  const std::string longExtension =
      "1;" + std::string(kMaxRequestChunkLineBytes, 'x') + "\r\nx\r\n";
  EXPECT_EQ(decode(longExtension).state, ChunkedDecoder::State::Error);
  const std::string longTrailer =
      "0\r\nX: " + std::string(kMaxRequestChunkLineBytes, 'x') + "\r\n\r\n";
  EXPECT_EQ(decode(longTrailer).state, ChunkedDecoder::State::Error);
  // 2 bytes in front, the limit less 4 of x and 2 for CR LF add up to exactly the limit, and such
  // a line is still accepted.
  const std::string fits =
      "1;" + std::string(kMaxRequestChunkLineBytes - 4, 'x') + "\r\nx\r\n0\r\n\r\n";
  EXPECT_EQ(decode(fits).state, ChunkedDecoder::State::Done);
}

TEST(ChunkedDecoder, StaysDoneOrFailed) {
  ChunkedDecoder done;
  std::size_t taken = 0;
  std::uint64_t data = 0;
  ASSERT_EQ(done.feed("0\r\n\r\n", taken, data), ChunkedDecoder::State::Done);
  EXPECT_EQ(done.feed("5\r\n", taken, data), ChunkedDecoder::State::Done);
  // The first feed left its own count in taken, so 0 shows that a finished decoder sets it anew
  // and takes nothing.
  EXPECT_EQ(taken, 0u);

  ChunkedDecoder failed;
  // An x is no hex digit, so the verdict falls on the first byte, without waiting for a line end.
  ASSERT_EQ(failed.feed("x", taken, data), ChunkedDecoder::State::Error);
  EXPECT_EQ(failed.feed("0\r\n\r\n", taken, data), ChunkedDecoder::State::Error);
}

}  // namespace
}  // namespace cfs::http
