#pragma once
// One request head parsed whole and the same head parsed in pieces, as a connection receives
// it: what the head targets compare.

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "http/request_parser.hpp"

namespace cfs::http::fuzzing {

inline bool sameHead(const Request& a, const Request& b) {
  if (a.method != b.method || a.target != b.target || a.escapedPath != b.escapedPath ||
      a.path != b.path || a.rawQuery != b.rawQuery || a.versionMajor != b.versionMajor ||
      a.versionMinor != b.versionMinor || a.fieldLines != b.fieldLines ||
      a.bodyKind != b.bodyKind || a.contentLength != b.contentLength ||
      a.bothLengthAndChunked != b.bothLengthAndChunked || a.connectionClose != b.connectionClose ||
      a.connectionKeepAlive != b.connectionKeepAlive ||
      a.sentTransferEncoding != b.sentTransferEncoding || a.expectsContinue != b.expectsContinue) {
    return false;
  }
  return true;
}

/// Feeds `in` to one resumed parse in pieces of the sizes `nextPiece` gives, each call given the
/// bytes received and not taken yet, until it decides or all of `in` has arrived. The bytes
/// taken and those not received yet are poisoned, so that AddressSanitizer stops a call that
/// reads outside the bytes it was given.
template <typename NextPiece>
ParseResult parseInPieces(std::string_view in, Request& out, NextPiece nextPiece) {
  std::vector<char> bytes(in.begin(), in.end());
  ASAN_POISON_MEMORY_REGION(bytes.data(), bytes.size());
  HeadProgress progress;
  ParseResult result;
  std::size_t received = 0;
  std::size_t taken = 0;
  do {
    const std::size_t before = received;
    received = std::min(in.size(), received + nextPiece());
    ASAN_UNPOISON_MEMORY_REGION(bytes.data() + before, received - before);
    result =
        parseRequestHead(std::string_view(bytes.data() + taken, received - taken), out, progress);
    FUZZ_CHECK(result.taken <= received - taken);
    ASAN_POISON_MEMORY_REGION(bytes.data() + taken, result.taken);
    taken += result.taken;
    // Once the request line has ended, field lines are taken as they arrive: nothing is held.
    if (result.state == ParseState::Incomplete && progress.requestLineRead) {
      FUZZ_CHECK(taken == received);
    }
  } while (result.state == ParseState::Incomplete && received < in.size());
  ASAN_UNPOISON_MEMORY_REGION(bytes.data(), bytes.size());
  // However the head was divided, each byte is gone through twice at most.
  FUZZ_CHECK(progress.bytesExamined <= 2 * received);
  if (result.state == ParseState::Complete) FUZZ_CHECK(taken == result.consumed);
  return result;
}

}  // namespace cfs::http::fuzzing
