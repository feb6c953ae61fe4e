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
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!digit(text[5]) || !digit(text[7])) return false;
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

bool validFieldValue(std::string_view value) noexcept {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return false;
  }
  return true;
}

/// Reads one field line into `out`. A line that is no field line at all and a bad name or
/// value are noted in `progress`; which fault decides the reply is up to firstFault.
void addField(std::string_view line, Request& out, HeadProgress& progress) {
  // field-line = field-name ":" OWS field-value OWS (RFC 9112 5)
  // Obsolete line folding is refused (RFC 9112 5.2); so is white space before the first field.
  const std::size_t colon = line.find(':');
  if (line.empty() || line.front() == ' ' || line.front() == '\t' ||
      colon == std::string_view::npos) {
    progress.brokenFieldLine = true;
    return;
  }
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = trimBlanks(line.substr(colon + 1));
  if (progress.fieldTextFault == RequestError::None) {
    // A blank before the colon makes the name invalid (RFC 9112 5.1).
    if (!isToken(name)) {
      progress.fieldTextFault = RequestError::InvalidHeaderName;
    } else if (!validFieldValue(value)) {
      progress.fieldTextFault = RequestError::InvalidHeaderValue;
    }
  }
  out.headers.push_back({std::string(name), std::string(value)});
}

/// The fields named `name`, counted.
std::size_t countFields(const Request& request, std::string_view name) noexcept {
  std::size_t count = 0;
  for (const Header& field : request.headers) count += equalsIgnoreCase(field.name, name) ? 1 : 0;
  return count;
}

// Message body length (RFC 9112 6.3): chunked coding wins over Content-Length, which must
// then be one valid number however many times it is sent.
RequestError readBodyFraming(Request& out) {
  const std::size_t codings = countFields(out, "Transfer-Encoding");
  const std::size_t lengths = countFields(out, "Content-Length");
  // An HTTP/1.0 peer cannot mean chunked coding (RFC 9112 6.1).
  const bool chunked = codings > 0 && out.atLeast11();
  if (chunked && (codings != 1 || !equalsIgnoreCase(*out.header("Transfer-Encoding"), "chunked"))) {
    return RequestError::UnsupportedTransferEncoding;
  }
  // Lengths that disagree are refused even where chunked coding wins: two readers of such a
  // request could frame it in two ways.
  if (lengths > 1) {
    const std::string& first = *out.header("Content-Length");
    for (const Header& field : out.headers) {
      if (equalsIgnoreCase(field.name, "Content-Length") && field.value != first) {
        return RequestError::BadRequest;
      }
    }
  }
  if (chunked) {
    out.bodyKind = BodyKind::Chunked;
    out.bothLengthAndChunked = lengths > 0;
    return RequestError::None;
  }
  if (lengths == 0) return RequestError::None;
  const std::string& first = *out.header("Content-Length");
  const std::optional<std::uint64_t> length = parseLength(first);
  if (!length) return RequestError::BadRequest;
  out.bodyKind = BodyKind::Length;
  out.contentLength = *length;
  return RequestError::None;
}

/// The connection preface of HTTP/2 in clear text, read as an HTTP/1 request (RFC 9113 3.4).
bool isHttp2Preface(const Request& request) noexcept {
  return request.method == "PRI" && request.target == "*" && request.versionMajor == 2 &&
         request.versionMinor == 0;
}

/// The preface as a client sends it: no field lines follow the request line.
bool isBarePreface(const Request& request) noexcept {
  return isHttp2Preface(request) && request.headers.empty();
}

bool servedVersion(const Request& request) noexcept {
  if (request.versionMajor == 1) return request.versionMinor <= 1;
  return isHttp2Preface(request);
}

bool validHostValue(std::string_view host) noexcept {
  for (const char c : host) {
    if (!kHostChar[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

void readConnectionOptions(Request& out) noexcept {
  bool close = false;
  bool keepAlive = false;
  for (const Header& field : out.headers) {
    if (!equalsIgnoreCase(field.name, "Connection")) continue;
    close = close || listHasToken(field.value, "close");
    keepAlive = keepAlive || listHasToken(field.value, "keep-alive");
  }
  if (out.versionMajor == 1 && out.versionMinor == 0) {
    // HTTP/1.0 closes unless the client asks to keep the connection (RFC 9112 9.3). Transfer-
    // Encoding in HTTP/1.0 is faulty framing: close after the reply (RFC 9112 6.1).
    const bool faultyFraming = out.header("Transfer-Encoding") != nullptr;
    out.wantsClose = close || !keepAlive || faultyFraming;
    out.wants10KeepAlive = keepAlive && !close && !faultyFraming;
  } else {
    out.wantsClose = close;
  }
  const std::string* expect = out.header("Expect");
  out.expectsContinue =
      out.atLeast11() && expect != nullptr && equalsIgnoreCase(*expect, "100-continue");
  // After the preface comes HTTP/2 framing, which this server does not speak.
  if (isBarePreface(out)) out.wantsClose = true;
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
RequestError firstFault(Request& out, const HeadProgress& progress, Stage stage) {
  // 1. A request line that cannot be read, refused without waiting for the rest.
  if (progress.requestLineFault != RequestError::None) return progress.requestLineFault;
  if (stage == Stage::RequestLineEnded) return RequestError::None;
  // 2. A line that is no field line, among those that ended within the limit.
  if (progress.brokenFieldLine) return RequestError::BadRequest;
  // 3. A head that does not end within the limit: the checks below need all of it.
  if (stage == Stage::TooLarge) return RequestError::HeadTooLarge;
  // 4. More than one Host.
  const std::size_t hosts = countFields(out, "Host");
  if (hosts > 1) return RequestError::BadRequest;
  // 5. An unsupported transfer coding (501), then lengths that are not one valid number.
  if (const RequestError framing = readBodyFraming(out); framing != RequestError::None) {
    return framing;
  }
  // 6. A version other than 1.0 and 1.1 that is not the HTTP/2 preface (505).
  if (!servedVersion(out)) return RequestError::VersionNotSupported;
  // 7. No Host in HTTP/1.1 (RFC 9112 3.2).
  if (out.atLeast11() && hosts == 0 && !isBarePreface(out) && out.method != "CONNECT") {
    return RequestError::MissingHost;
  }
  // 8. A Host value that no host can have.
  if (hosts == 1 && !validHostValue(*out.header("Host"))) return RequestError::MalformedHost;
  // 9. The first bad field name or value, in the order of the lines.
  return progress.fieldTextFault;
}

ParseResult refused(RequestError reason) noexcept {
  return {ParseState::Error, 0, reason};
}

}  // namespace

// Each call searches only the bytes that arrived since the last one for line ends, and parses
// each line once, when its LF arrives, so that a head sent byte by byte costs linear time.
ParseResult parseRequestHead(std::string_view in, Request& out, HeadProgress& progress) {
  // Nothing has been read into `out` for this head before the first byte has been looked at.
  if (progress.scanned == 0) out = Request{};
  // A line whose LF lies beyond the limit is never read: the head cannot end within it.
  const std::size_t limit = std::min(in.size(), kMaxHeadBytes);
  while (progress.scanned < limit) {
    const std::size_t from = progress.scanned;
    const void* lf = std::memchr(in.data() + from, '\n', limit - from);
    if (lf == nullptr) {
      progress.bytesExamined += limit - from;
      progress.scanned = limit;
      break;
    }
    const auto lineEnd = static_cast<std::size_t>(static_cast<const char*>(lf) - in.data()) + 1;
    progress.bytesExamined += lineEnd - from;
    std::string_view line = in.substr(progress.lineStart, lineEnd - 1 - progress.lineStart);
    progress.lineStart = progress.scanned = lineEnd;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (!progress.requestLineRead) {
      // Empty lines before the request line are skipped (RFC 9112 2.2).
      if (line.empty()) continue;
      progress.bytesExamined += line.size();
      progress.requestLineFault = parseRequestLine(line, out);
      progress.requestLineRead = true;
      if (const RequestError fault = firstFault(out, progress, Stage::RequestLineEnded);
          fault != RequestError::None) {
        return refused(fault);
      }
    } else if (line.empty()) {
      if (const RequestError fault = firstFault(out, progress, Stage::Ended);
          fault != RequestError::None) {
        return refused(fault);
      }
      readConnectionOptions(out);
      return {ParseState::Complete, lineEnd, RequestError::None};
    } else if (!progress.brokenFieldLine) {
      // After a broken line only the end of the head matters.
      progress.bytesExamined += line.size();
      addField(line, out, progress);
    }
  }
  if (in.size() > kMaxHeadBytes) return refused(firstFault(out, progress, Stage::TooLarge));
  return {};
}

ParseResult parseRequestHead(std::string_view in, Request& out) {
  HeadProgress fresh;
  return parseRequestHead(in, out, fresh);
}

}  // namespace cfs::http
