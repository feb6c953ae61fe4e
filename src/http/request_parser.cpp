#include "http/request_parser.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

#include "http/chars.hpp"
#include "http/target.hpp"

namespace cfs::http {

namespace {

/// One line of the head without its LF and the CR before it; `end` is the offset after the LF.
struct Line {
  std::string_view text;
  std::size_t end = 0;
};

/// The line that starts at `from`, or nothing while its LF has not arrived.
std::optional<Line> lineAt(std::string_view in, std::size_t from) noexcept {
  if (from >= in.size()) return std::nullopt;
  const void* lf = std::memchr(in.data() + from, '\n', in.size() - from);
  if (lf == nullptr) return std::nullopt;
  const auto at = static_cast<std::size_t>(static_cast<const char*>(lf) - in.data());
  std::string_view text = in.substr(from, at - from);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  return Line{text, at + 1};
}

/// Where the request line starts, after the empty lines a server should ignore before it
/// (RFC 9112 2.2); nothing while they may still go on.
std::optional<std::size_t> requestLineStart(std::string_view in) noexcept {
  std::size_t at = 0;
  while (at < in.size()) {
    if (in[at] == '\n') {
      ++at;
    } else if (in[at] == '\r') {
      if (at + 1 == in.size()) return std::nullopt;
      if (in[at + 1] != '\n') return at;
      at += 2;
    } else {
      return at;
    }
  }
  return std::nullopt;
}

/// The offset after the empty line that ends the head starting at `start`, or nothing.
std::optional<std::size_t> headEnd(std::string_view in, std::size_t start) noexcept {
  std::size_t from = start;
  while (const std::optional<Line> line = lineAt(in, from)) {
    if (line->text.empty() && from != start) return line->end;
    from = line->end;
  }
  return std::nullopt;
}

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

/// Reads the field lines one by one. A line that is no field line at all is refused at once;
/// a bad name or value only once the head is complete, after the checks that come first.
class FieldReader {
 public:
  explicit FieldReader(Request& out) : out_(out) {}

  // field-line = field-name ":" OWS field-value OWS (RFC 9112 5)
  RequestError add(std::string_view line) {
    // Obsolete line folding is refused (RFC 9112 5.2); so is white space before the first field.
    if (line.empty() || line.front() == ' ' || line.front() == '\t') {
      return RequestError::BadRequest;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return RequestError::BadRequest;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trimBlanks(line.substr(colon + 1));
    if (deferred_ == RequestError::None) {
      // A blank before the colon makes the name invalid (RFC 9112 5.1).
      if (!isToken(name)) {
        deferred_ = RequestError::InvalidHeaderName;
      } else if (!validFieldValue(value)) {
        deferred_ = RequestError::InvalidHeaderValue;
      }
    }
    out_.headers.push_back({std::string(name), std::string(value)});
    return RequestError::None;
  }

  RequestError deferred() const noexcept { return deferred_; }

 private:
  Request& out_;
  RequestError deferred_ = RequestError::None;
};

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
}

/// The checks on the head as a whole, in the order in which their replies take precedence.
RequestError finishHead(Request& out, RequestError deferred) {
  const std::size_t hosts = countFields(out, "Host");
  if (hosts > 1) return RequestError::BadRequest;
  if (const RequestError framing = readBodyFraming(out); framing != RequestError::None) {
    return framing;
  }
  if (!servedVersion(out)) return RequestError::VersionNotSupported;
  const bool preface = isHttp2Preface(out) && out.headers.empty();
  if (out.atLeast11() && hosts == 0 && !preface && out.method != "CONNECT") {
    return RequestError::MissingHost;  // RFC 9112 3.2
  }
  if (hosts == 1 && !validHostValue(*out.header("Host"))) return RequestError::MalformedHost;
  if (deferred != RequestError::None) return deferred;
  readConnectionOptions(out);
  // After the preface comes HTTP/2 framing, which this server does not speak.
  if (preface) out.wantsClose = true;
  return RequestError::None;
}

ParseResult refused(RequestError reason) noexcept {
  return {ParseState::Error, 0, reason};
}

/// While the head is still arriving: a request line that cannot be read is refused at once,
/// without waiting for the rest.
ParseResult checkPartialHead(std::string_view in, Request& out) {
  const std::optional<std::size_t> start = requestLineStart(in);
  if (!start) return {};
  const std::optional<Line> requestLine = lineAt(in, *start);
  if (!requestLine) return {};
  const RequestError reason = parseRequestLine(requestLine->text, out);
  if (reason != RequestError::None) return refused(reason);
  return {};
}

/// The head did not end within the limit: the first line that cannot be read still decides
/// the reply, as it would have, had it been read on its own.
ParseResult refuseLongHead(std::string_view window, Request& out) {
  const std::optional<std::size_t> start = requestLineStart(window);
  std::optional<Line> line = start ? lineAt(window, *start) : std::nullopt;
  if (line) {
    if (const RequestError reason = parseRequestLine(line->text, out);
        reason != RequestError::None) {
      return refused(reason);
    }
    FieldReader fields(out);
    while ((line = lineAt(window, line->end))) {
      if (const RequestError reason = fields.add(line->text); reason != RequestError::None) {
        return refused(reason);
      }
    }
  }
  return refused(RequestError::HeadTooLarge);
}

}  // namespace

ParseResult parseRequestHead(std::string_view in, Request& out) noexcept {
  out = Request{};

  const std::string_view window = in.substr(0, kMaxHeadBytes);
  const std::optional<std::size_t> start = requestLineStart(window);
  const std::optional<std::size_t> end = start ? headEnd(window, *start) : std::nullopt;
  if (!end) {
    if (in.size() > kMaxHeadBytes) return refuseLongHead(window, out);
    return checkPartialHead(window, out);
  }

  std::optional<Line> line = lineAt(window, *start);
  if (const RequestError reason = parseRequestLine(line->text, out); reason != RequestError::None) {
    return refused(reason);
  }
  FieldReader fields(out);
  while ((line = lineAt(window, line->end)) && !line->text.empty()) {
    if (const RequestError reason = fields.add(line->text); reason != RequestError::None) {
      return refused(reason);
    }
  }
  if (const RequestError reason = finishHead(out, fields.deferred());
      reason != RequestError::None) {
    return refused(reason);
  }
  return {ParseState::Complete, *end, RequestError::None};
}

}  // namespace cfs::http
