// Any bytes as a chunked request body: the decoder, fed in pieces cut where the first input
// byte says, agrees with a plain second reading of the chunked grammar over the whole text
// (every line ends with CRLF, at most 16 hex digits and 2^63-1 bytes per chunk, lines of at
// most kMaxRequestChunkLineBytes bytes with their CRLF).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/chunked_reader.hpp"

namespace {

using cfs::http::ChunkedDecoder;
using cfs::http::kMaxRequestChunkLineBytes;

struct Reading {
  ChunkedDecoder::State state;
  std::size_t taken = 0;  ///< meaningful when Done
  std::uint64_t dataBytes = 0;
};

bool isTokenByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isValueByte(unsigned char c) {
  return c == '\t' || (c >= 0x20 && c != 0x7f);
}

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/// The whole text read by the grammar, one rule after the other.
class Reference {
 public:
  explicit Reference(std::string_view in) : in_(in) {}

  Reading read() {
    for (;;) {
      std::uint64_t size = 0;
      if (!sizeLine(size)) return result_;
      if (size == 0) break;
      const std::uint64_t available = in_.size() - at_;
      if (available < size) {
        result_.dataBytes += available;
        return more();
      }
      at_ += static_cast<std::size_t>(size);
      result_.dataBytes += size;
      if (!crlf()) return result_;
    }
    // trailer-section CRLF: field lines, then an empty line.
    for (;;) {
      lineStart_ = at_;
      if (peek() == '\r') {
        if (!crlf()) return result_;
        result_.state = ChunkedDecoder::State::Done;
        result_.taken = at_;
        return result_;
      }
      if (!trailerLine()) return result_;
    }
  }

 private:
  int peek() const { return at_ < in_.size() ? static_cast<unsigned char>(in_[at_]) : -1; }
  Reading more() {
    result_.state = ChunkedDecoder::State::NeedMore;
    return result_;
  }
  Reading fail() {
    result_.state = ChunkedDecoder::State::Error;
    return result_;
  }
  /// Takes one byte of a line; false (the outcome set) at the end of the text or beyond the
  /// line limit.
  bool take() {
    if (at_ - lineStart_ + 1 > kMaxRequestChunkLineBytes) {
      fail();
      return false;
    }
    if (at_ >= in_.size()) {
      more();
      return false;
    }
    ++at_;
    return true;
  }
  /// The CR LF after chunk data or of the final empty line: two bytes, never over the limit.
  bool crlf() {
    for (const char want : {'\r', '\n'}) {
      if (peek() == -1) return more(), false;
      if (peek() != want) return fail(), false;
      ++at_;
    }
    return true;
  }
  bool sizeLine(std::uint64_t& size) {
    lineStart_ = at_;
    constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
    std::size_t digits = 0;
    while (peek() != -1 && hexDigit(static_cast<unsigned char>(peek())) >= 0) {
      const int digit = hexDigit(static_cast<unsigned char>(peek()));
      if (!take()) return false;
      if (++digits > 16 || size > (kMax - static_cast<std::uint64_t>(digit)) / 16) {
        return fail(), false;
      }
      size = size * 16 + static_cast<std::uint64_t>(digit);
    }
    if (peek() == -1) return more(), false;
    if (digits == 0) return fail(), false;
    bool extension = false;
    for (;;) {
      const int c = peek();
      if (c == -1) return more(), false;
      if (c == '\r') break;
      const bool allowed = extension ? isValueByte(static_cast<unsigned char>(c))
                                     : (c == ' ' || c == '\t' || c == ';');
      if (!allowed) return fail(), false;
      extension = extension || c == ';';
      if (!take()) return false;
    }
    return lineEnd();
  }
  bool trailerLine() {
    std::size_t nameBytes = 0;
    for (;;) {
      const int c = peek();
      if (c == -1) return more(), false;
      if (c == ':' && nameBytes > 0) break;
      if (!isTokenByte(static_cast<unsigned char>(c))) return fail(), false;
      if (!take()) return false;
      ++nameBytes;
    }
    if (!take()) return false;
    for (;;) {
      const int c = peek();
      if (c == -1) return more(), false;
      if (c == '\r') break;
      if (!isValueByte(static_cast<unsigned char>(c))) return fail(), false;
      if (!take()) return false;
    }
    return lineEnd();
  }
  /// CR LF that ends a measured line.
  bool lineEnd() {
    if (!take()) return false;  // the CR
    if (peek() == -1) return more(), false;
    if (peek() != '\n') return fail(), false;
    return take();
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::size_t lineStart_ = 0;
  Reading result_{ChunkedDecoder::State::NeedMore};
};

/// The decoder fed `in` in pieces that end at the positions `cuts` picks.
Reading decodeInPieces(std::string_view in, std::uint8_t cuts) {
  ChunkedDecoder decoder;
  Reading out{ChunkedDecoder::State::NeedMore};
  std::size_t at = 0;
  std::size_t step = 1 + cuts % 7;
  while (at < in.size()) {
    const std::string_view piece = in.substr(at, cuts == 0 ? in.size() : step);
    std::size_t used = 0;
    out.state = decoder.feed(piece, used, out.dataBytes);
    FUZZ_CHECK(used <= piece.size());
    at += used;
    if (out.state != ChunkedDecoder::State::NeedMore) break;
    FUZZ_CHECK(used == piece.size());
    step = step * 3 % 11 + 1;
  }
  out.taken = at;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Reading want = Reference(body).read();
  const Reading got = decodeInPieces(body, data[0]);
  FUZZ_CHECK(got.state == want.state);
  if (want.state != ChunkedDecoder::State::Error) FUZZ_CHECK(got.dataBytes == want.dataBytes);
  if (want.state == ChunkedDecoder::State::Done) FUZZ_CHECK(got.taken == want.taken);
  return 0;
}
