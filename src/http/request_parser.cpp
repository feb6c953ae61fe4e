#include "http/request_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "http/chars.hpp"
#include "http/target.hpp"

namespace cfs::http {

namespace {

// HTTP-version = "HTTP/" DIGIT "." DIGIT (RFC 9112 2.3).
bool parseVersion(std::string_view text, Request& out) noexcept {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || text[6] != '.') return false;
  if (!isDigit(text[5]) || !isDigit(text[7])) return false;
  out.versionMajor = text[5] - '0';
  out.versionMinor = text[7] - '0';
  return true;
}

// request-line = method SP request-target SP HTTP-version (RFC 9112 3).
RequestError parseRequestLine(std::string_view line, Request& out) {
  const std::size_t firstBlank = line.find(' ');
  if (firstBlank == std::string_view::npos) return RequestError::BadRequest;
  const std::size_t secondBlank = line.find(' ', firstBlank + 1);
  if (secondBlank == std::string_view::npos) return RequestError::BadRequest;
  const std::string_view method = line.substr(0, firstBlank);
  const std::string_view target = line.substr(firstBlank + 1, secondBlank - firstBlank - 1);
  if (!isToken(method) || !parseVersion(line.substr(secondBlank + 1), out)) {
    return RequestError::BadRequest;
  }
  std::optional<Target> parsed = parseTarget(method, target);
  if (!parsed) return RequestError::BadRequest;
  out.method = method;
  out.target = target;
  out.escapedPath = std::move(parsed->escapedPath);
  out.path = std::move(parsed->path);
  out.rawQuery = std::move(parsed->rawQuery);
  return RequestError::None;
}

// Message body length (RFC 9112 6.3): chunked coding wins over Content-Length, which must
// then be one valid number however many times it is sent.
RequestError readBodyFraming(const FieldFacts& facts, Request& out) noexcept {
  // An HTTP/1.0 peer cannot mean chunked coding (RFC 9112 6.1).
  const bool chunked = facts.codings > 0 && out.atLeast11();
  if (chunked && (facts.codings != 1 || !facts.firstCodingIsChunked)) {
    return RequestError::UnsupportedTransferEncoding;
  }
  // Lengths that disagree are refused even where chunked coding wins: two readers of such a
  // request could frame it in two ways.
  if (facts.lengthsDiffer) return RequestError::BadRequest;
  if (chunked) {
    out.framing = RequestFraming::Chunked;
    out.bothLengthAndChunked = facts.lengths > 0;
    return RequestError::None;
  }
  if (facts.lengths == 0) return RequestError::None;
  if (!facts.firstLengthValue) return RequestError::BadRequest;
  out.framing = RequestFraming::Length;
  out.contentLength = *facts.firstLengthValue;
  return RequestError::None;
}

bool servedVersion(const Request& request) noexcept {
  if (request.versionMajor == 1) return request.versionMinor <= 1;
  return request.isHttp2Preface();
}

void readConnectionOptions(const FieldFacts& facts, Request& out) noexcept {
  out.connectionClose = facts.connectionClose;
  out.connectionKeepAlive = facts.connectionKeepAlive;
  out.sentTransferEncoding = facts.codings > 0;
  out.expectsContinue = out.atLeast11() && facts.firstExpectIsContinue;
}

/// How far a head has arrived when the parser decides about it.
enum class Stage {
  RequestLineEnded,  ///< the request line has ended; the rest may still arrive
  TooLarge,          ///< no empty line ended the head within kMaxHeadBytes
  Ended,             ///< the empty line that ends the head has arrived
};

/// The reason the head is refused for, None if there is none: of the faults it has, the first in
/// this list, each looked at only once the head has arrived far enough to show it. Reads the
/// body framing into `out` on the way.
RequestError firstFault(Request& out, const HeadProgress& progress, Stage stage) noexcept {
  const FieldFacts& facts = progress.facts;
  // 1. A request line that cannot be read, refused without waiting for the rest.
  if (progress.requestLineFault != RequestError::None) return progress.requestLineFault;
  if (stage == Stage::RequestLineEnded) return RequestError::None;
  // 2. A line that is no field line, among those that ended within the limit.
  if (facts.brokenLine) return RequestError::BadRequest;
  // 3. A head that does not end within the limit: the checks below need all of it.
  if (stage == Stage::TooLarge) return RequestError::HeadTooLarge;
  // 4. More than one Host.
  const std::size_t hosts = facts.hosts;
  if (hosts > 1) return RequestError::BadRequest;
  // 5. An unsupported transfer coding (501), then lengths that are not one valid number.
  out.fieldLines = facts.lines;
  if (const RequestError framing = readBodyFraming(facts, out); framing != RequestError::None) {
    return framing;
  }
  // 6. A version other than 1.0 and 1.1 that is not the HTTP/2 preface (505).
  if (!servedVersion(out)) return RequestError::VersionNotSupported;
  // 7. No Host in HTTP/1.1 (RFC 9112 3.2).
  if (out.atLeast11() && hosts == 0 && !out.isBareHttp2Preface() && out.method != "CONNECT") {
    return RequestError::MissingHost;
  }
  // 8. A Host value that no host can have.
  if (hosts == 1 && !facts.firstHostValid) return RequestError::MalformedHost;
  // 9. The first bad field name or value, in the order of the lines.
  return facts.textFault;
}

ParseResult refused(RequestError reason, std::size_t taken) noexcept {
  return {ParseState::Error, taken, 0, reason};
}

}  // namespace

// The request line is searched for its end from where the last call stopped and parsed once,
// when its LF arrives; each field byte is read once, as it arrives. So a head sent byte by byte
// costs linear time.
ParseResult parseRequestHead(std::string_view in, Request& out, HeadProgress& progress) {
  // Nothing has been read into `out` for this head before its first byte has been looked at.
  if (progress.taken == 0 && progress.scanned == 0) out = Request{};
  // A line whose LF lies beyond the limit is never read: the head cannot end within it.
  const std::size_t limit = std::min(in.size(), kMaxHeadBytes - progress.taken);
  std::size_t taken = 0;
  while (!progress.requestLineRead && progress.scanned < limit) {
    const std::size_t from = progress.scanned;
    const void* lf = std::memchr(in.data() + from, '\n', limit - from);
    if (lf == nullptr) {
      progress.bytesExamined += limit - from;
      progress.scanned = limit;
      break;
    }
    const auto lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - in.data()) + 1;
    progress.bytesExamined += lineEnd - from;
    std::string_view line = in.substr(taken, lineEnd - 1 - taken);
    taken = progress.scanned = lineEnd;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Empty lines before the request line are skipped (RFC 9112 2.2).
    if (line.empty()) continue;
    progress.bytesExamined += line.size();
    progress.requestLineFault = parseRequestLine(line, out);
    progress.requestLineRead = true;
    if (const RequestError fault = firstFault(out, progress, Stage::RequestLineEnded);
        fault != RequestError::None) {
      return refused(fault, taken);
    }
  }
  if (progress.requestLineRead && taken < limit) {
    const FieldBytesRead read =
        readFieldBytes(in.substr(taken, limit - taken), progress.line, progress.facts);
    progress.bytesExamined += read.taken;
    taken += read.taken;
    if (read.headEnded) {
      progress.taken += taken;
      if (const RequestError fault = firstFault(out, progress, Stage::Ended);
          fault != RequestError::None) {
        return refused(fault, taken);
      }
      readConnectionOptions(progress.facts, out);
      return {ParseState::Complete, taken, progress.taken, RequestError::None};
    }
  }
  // What is taken is gone; the request line's end is searched for again from where it stopped.
  progress.taken += taken;
  progress.scanned -= std::min(progress.scanned, taken);
  if (progress.taken + (in.size() - taken) > kMaxHeadBytes) {
    return refused(firstFault(out, progress, Stage::TooLarge), taken);
  }
  return {ParseState::Incomplete, taken, 0, RequestError::None};
}

ParseResult parseRequestHead(std::string_view in, Request& out) {
  HeadProgress fresh;
  return parseRequestHead(in, out, fresh);
}

}  // namespace cfs::http
