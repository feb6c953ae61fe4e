#pragma once
// A request head arriving in pieces at one resumed parse, as a connection receives it, and two
// parsed heads compared field by field: what the parser's unit tests and the head and http fuzz
// targets share. Header-only and free of any test framework, so that the fuzz build takes it too;
// each caller says how a broken rule is reported.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/request_parser.hpp"

namespace cfs::testing {

/// Calls `compare(name, a's value, b's value)` for each field that parsing fills in a request.
template <typename Compare>
void compareHeads(const http::Request& a, const http::Request& b, Compare compare) {
  compare("method", a.method, b.method);
  compare("target", a.target, b.target);
  compare("escapedPath", a.escapedPath, b.escapedPath);
  compare("path", a.path, b.path);
  compare("rawQuery", a.rawQuery, b.rawQuery);
  compare("versionMajor", a.versionMajor, b.versionMajor);
  compare("versionMinor", a.versionMinor, b.versionMinor);
  compare("fieldLines", a.fieldLines, b.fieldLines);
  compare("framing", a.framing, b.framing);
  compare("contentLength", a.contentLength, b.contentLength);
  compare("bothLengthAndChunked", a.bothLengthAndChunked, b.bothLengthAndChunked);
  compare("connectionClose", a.connectionClose, b.connectionClose);
  compare("connectionKeepAlive", a.connectionKeepAlive, b.connectionKeepAlive);
  compare("sentTransferEncoding", a.sentTransferEncoding, b.sentTransferEncoding);
  compare("expectsContinue", a.expectsContinue, b.expectsContinue);
}

/// Whether parsing filled `a` and `b` alike.
inline bool sameHead(const http::Request& a, const http::Request& b) {
  bool same = true;
  compareHeads(a, b, [&same](const char*, const auto& x, const auto& y) { same = same && x == y; });
  return same;
}

/// How a caller reports a rule of the parser's: `holds` is false when `rule` was broken.
using RuleCheck = void (*)(bool holds, const char* rule);

/// One head arriving: each call is given the bytes received and not taken yet, as a connection
/// keeps them. The bytes taken and those not received yet are poisoned, so that AddressSanitizer
/// stops a call that reads outside the bytes it was given; the input is copied once, so that a
/// head fed byte by byte costs linear time.
class HeadArrival {
 public:
  HeadArrival(std::string_view input, http::Request& out, RuleCheck check)
      : bytes_(input.begin(), input.end()), out_(out), check_(check) {
    ASAN_POISON_MEMORY_REGION(bytes_.data(), bytes_.size());
  }
  ~HeadArrival() { ASAN_UNPOISON_MEMORY_REGION(bytes_.data(), bytes_.size()); }
  HeadArrival(const HeadArrival&) = delete;
  HeadArrival& operator=(const HeadArrival&) = delete;

  /// Lets up to `count` more bytes arrive and parses.
  http::ParseResult receive(std::size_t count) {
    const std::size_t before = received_;
    received_ += std::min(count, bytes_.size() - received_);
    ASAN_UNPOISON_MEMORY_REGION(bytes_.data() + before, received_ - before);
    const std::size_t given = received_ - taken_;
    const http::ParseResult result =
        http::parseRequestHead(std::string_view(bytes_.data() + taken_, given), out_, progress_);
    check_(result.taken <= given, "a call takes no more than it was given");
    const std::size_t taken = std::min(result.taken, given);
    ASAN_POISON_MEMORY_REGION(bytes_.data() + taken_, taken);
    taken_ += taken;
    if (result.state == http::ParseState::Incomplete && progress_.requestLineRead) {
      check_(taken_ == received_, "once the request line has ended, nothing is held");
    }
    if (result.state == http::ParseState::Complete) {
      check_(taken_ == result.headBytes, "a complete head is taken whole");
    }
    return result;
  }

  std::size_t received() const { return received_; }
  /// Received and not taken: what the connection still holds.
  std::size_t held() const { return received_ - taken_; }
  bool allReceived() const { return received_ == bytes_.size(); }
  const http::HeadProgress& progress() const { return progress_; }

 private:
  std::vector<char> bytes_;
  http::Request& out_;
  RuleCheck check_;
  http::HeadProgress progress_;
  std::size_t received_ = 0;
  std::size_t taken_ = 0;
};

/// Feeds `input` to one HeadArrival in pieces of the sizes `nextPiece` gives, until the parse
/// decides or all of `input` has arrived; however the head was divided, each byte must have been
/// gone through twice at most.
template <typename NextPiece>
http::ParseResult parseInPieces(std::string_view input, http::Request& out, NextPiece nextPiece,
                                RuleCheck check) {
  HeadArrival arrival(input, out, check);
  http::ParseResult result;
  do {
    result = arrival.receive(nextPiece());
  } while (result.state == http::ParseState::Incomplete && !arrival.allReceived());
  check(arrival.progress().bytesExamined <= 2 * arrival.received(),
        "each byte is gone through twice at most");
  return result;
}

}  // namespace cfs::testing
