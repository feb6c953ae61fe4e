#include "http/chunked_reader.hpp"

#include <algorithm>
#include <limits>

#include "http/chars.hpp"

namespace cfs::http {

namespace {

constexpr std::uint64_t kMaxChunkSize = std::numeric_limits<std::int64_t>::max();

}  // namespace

void ChunkedDecoder::endSizeLine() noexcept {
  lineBytes_ = 0;
  phase_ = remaining_ == 0 ? Phase::TrailerStart : Phase::Data;
}

// chunked-body = *chunk last-chunk trailer-section CRLF
// chunk        = chunk-size [ chunk-ext ] CRLF chunk-data CRLF            (RFC 9112 7.1)
// Every line of the body ends with CRLF. A bare LF is a framing error: where one parser ends a
// chunk at it and another does not, a request can hide in the body (request smuggling). The
// request head keeps its bare-LF tolerance (RFC 9112 2.2).
ChunkedDecoder::State ChunkedDecoder::feed(std::string_view in, std::size_t& taken,
                                           std::uint64_t& dataBytes) noexcept {
  std::size_t at = 0;
  const auto finish = [&](State state) {
    taken = at;
    return state;
  };
  while (at < in.size()) {
    if (phase_ == Phase::Done) return finish(State::Done);
    if (phase_ == Phase::Error) return finish(State::Error);

    if (phase_ == Phase::Data) {
      const std::uint64_t take = std::min<std::uint64_t>(remaining_, in.size() - at);
      at += static_cast<std::size_t>(take);
      remaining_ -= take;
      dataBytes += take;
      if (remaining_ == 0) phase_ = Phase::DataEnd;
      continue;
    }

    const char c = in[at++];
    const auto byte = static_cast<unsigned char>(c);
    const bool lineByte = phase_ != Phase::DataEnd && phase_ != Phase::DataEndCR;
    if (lineByte && ++lineBytes_ > kMaxRequestChunkLineBytes) {
      phase_ = Phase::Error;
      continue;
    }

    switch (phase_) {
      case Phase::Size:
        if (const int digit = hexValue(c); digit >= 0) {
          if (++digits_ > kMaxChunkSizeDigits || remaining_ > (kMaxChunkSize - digit) / 16) {
            phase_ = Phase::Error;
          } else {
            remaining_ = remaining_ * 16 + static_cast<std::uint64_t>(digit);
          }
          break;
        }
        if (digits_ == 0) {
          phase_ = Phase::Error;
          break;
        }
        [[fallthrough]];
      case Phase::AfterSize:
        // BWS may stand before a chunk extension (RFC 9112 7.1.1).
        if (c == ' ' || c == '\t') {
          phase_ = Phase::AfterSize;
        } else if (c == ';') {
          phase_ = Phase::Extension;
        } else if (c == '\r') {
          phase_ = Phase::SizeLineCR;
        } else {
          phase_ = Phase::Error;
        }
        break;
      case Phase::Extension:
        // Extensions are understood by no one here and skipped whole.
        if (c == '\r') {
          phase_ = Phase::SizeLineCR;
        } else if (!kFieldValueChar[byte]) {
          phase_ = Phase::Error;
        }
        break;
      case Phase::SizeLineCR:
        if (c == '\n') {
          endSizeLine();
        } else {
          phase_ = Phase::Error;
        }
        break;
      case Phase::DataEnd:
        phase_ = c == '\r' ? Phase::DataEndCR : Phase::Error;
        break;
      case Phase::DataEndCR:
        phase_ = c == '\n' ? Phase::Size : Phase::Error;
        digits_ = 0;
        break;
      case Phase::TrailerStart:
        if (c == '\r') {
          phase_ = Phase::FinalCR;
        } else {
          phase_ = kTokenChar[byte] ? Phase::TrailerName : Phase::Error;
        }
        break;
      case Phase::TrailerName:
        if (c == ':') {
          phase_ = Phase::TrailerValue;
        } else if (!kTokenChar[byte]) {
          phase_ = Phase::Error;
        }
        break;
      case Phase::TrailerValue:
        if (c == '\r') {
          phase_ = Phase::TrailerCR;
        } else if (!kFieldValueChar[byte]) {
          phase_ = Phase::Error;
        }
        break;
      case Phase::TrailerCR:
        phase_ = c == '\n' ? Phase::TrailerStart : Phase::Error;
        lineBytes_ = 0;
        break;
      case Phase::FinalCR:
        phase_ = c == '\n' ? Phase::Done : Phase::Error;
        break;
      case Phase::Data:
      case Phase::Done:
      case Phase::Error:
        break;
    }
  }
  if (phase_ == Phase::Done) return finish(State::Done);
  if (phase_ == Phase::Error) return finish(State::Error);
  return finish(State::NeedMore);
}

}  // namespace cfs::http
