// Any bytes as a request head, parsed whole and in pieces as a connection receives them: the
// same answer and the same request however the bytes are divided, with the field lines taken
// as they arrive. The http target checks the same and more for each input, and so runs far
// fewer inputs; this one runs the parser alone, with several divisions of each input.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.hpp"
#include "http/request_parser.hpp"
#include "support/head_pieces.hpp"

namespace {

using namespace cfs::http;
using cfs::testing::parseInPieces;
using cfs::testing::sameHead;

/// Piece sizes of 1 to `most` bytes, drawn from the input's own bytes from `offset` on.
auto piecesFromInput(std::string_view in, std::size_t offset, std::size_t most) {
  return [in, next = offset, most]() mutable {
    return std::size_t{1} + static_cast<unsigned char>(in[next++ % in.size()]) % most;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Request whole;
  const ParseResult want = parseRequestHead(in, whole);
  // Two pieces, cut where the middle byte says.
  const auto cutOnce = [cut = static_cast<unsigned char>(in[size / 2]) * size / 256,
                        first = true]() mutable {
    const std::size_t piece = first ? cut : SIZE_MAX / 2;
    first = false;
    return piece;
  };
  for (int division = 0; division < 4; ++division) {
    Request request;
    ParseResult got;
    switch (division) {
      case 0:
        got = parseInPieces(in, request, piecesFromInput(in, 0, 4), fuzzCheckRule);
        break;
      case 1:
        got = parseInPieces(in, request, piecesFromInput(in, size / 3, 64), fuzzCheckRule);
        break;
      case 2:
        got = parseInPieces(in, request, piecesFromInput(in, 1, 1024), fuzzCheckRule);
        break;
      default:
        got = parseInPieces(in, request, cutOnce, fuzzCheckRule);
        break;
    }
    FUZZ_CHECK(got.state == want.state && got.error == want.error &&
               got.headBytes == want.headBytes);
    if (want.state == ParseState::Complete) FUZZ_CHECK(sameHead(request, whole));
  }
  return 0;
}
