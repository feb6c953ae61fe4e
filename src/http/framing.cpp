#include "http/framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "http/chars.hpp"
#include "http/sniff.hpp"
#include "http/status_text.hpp"

namespace cfs::http {

namespace {

// Responses to these never carry content (RFC 9110 6.4.1).
bool bodyAllowedForStatus(int status) noexcept {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

/// A handler's value as it can go on the wire: a line break in it would end the field.
std::string fieldValue(std::string_view value) {
  std::string cleaned(value);
  std::replace_if(
      cleaned.begin(), cleaned.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return std::string(trimBlanks(cleaned));
}

void appendStatusLine(std::string& out, bool http11, const Response& response) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  const int status = response.status();
  const std::string_view text =
      response.reason().empty() ? statusText(status) : std::string_view(response.reason());
  std::array<char, 48> line{};
  if (text.empty()) {
    std::snprintf(line.data(), line.size(), "%03d status code %d", status, status);
    out += line.data();
  } else {
    out += std::to_string(status);
    out += ' ';
    out += text;
  }
  out += "\r\n";
}

/// A Content-Length that a handler set; empty when it is no non-negative number.
std::optional<std::uint64_t> handlerLength(const Response& response) noexcept {
  const std::string* field = response.header("Content-Length");
  if (field == nullptr) return std::nullopt;
  std::string_view text = *field;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parseLength(text);
}

/// How the body is delimited.
struct Delimiting {
  BodyCoding coding = BodyCoding::None;   ///< what a GET would get, also for HEAD
  std::optional<std::uint64_t> declared;  ///< the handler's own length, when it is used
  std::uint64_t length = 0;               ///< the length, with BodyCoding::Length
  bool shortOfDeclared = false;           ///< the body ended before the handler's length
};

// RFC 9112 6.3: the length that the handler of a held body set, else the length of a body
// that ended within what is held back, else chunks for HTTP/1.1 and the end of the
// connection for HTTP/1.0.
Delimiting delimitBody(const Request& request, const Response& response, const BodySoFar& soFar) {
  Delimiting out;
  if (!bodyAllowedForStatus(response.status())) return out;
  const bool isHead = request.method == "HEAD";
  // Only a body held whole can be measured against the length its handler set.
  if (soFar.complete) out.declared = handlerLength(response);
  if (out.declared) {
    out.coding = BodyCoding::Length;
    out.length = *out.declared;
    // Whatever falls short would be read as the start of the next response.
    out.shortOfDeclared = !isHead && soFar.size < *out.declared;
  } else if (soFar.complete && soFar.size <= kMaxBufferedBody) {
    // A HEAD handler that wrote nothing may have left the body out on purpose, so an empty
    // body says nothing about the length of the GET response.
    if (!isHead || soFar.size > 0) {
      out.coding = BodyCoding::Length;
      out.length = soFar.size;
    }
  } else if (!isHead) {
    out.coding = request.atLeast11() ? BodyCoding::Chunked : BodyCoding::UntilClose;
  }
  return out;
}

/// Whether the connection stays, and what the Connection field says.
struct Persistence {
  bool closeAfter = false;
  std::string_view field;         ///< the layer's Connection value; empty for none
  bool dropHandlerField = false;  ///< the handler's own Connection field gives way
};

// RFC 9112 9.3: HTTP/1.1 stays unless either side says close; HTTP/1.0 stays only when asked
// to and when the client can tell where the response ends.
Persistence decidePersistence(const Request& request, const Response& response, BodyOutcome body,
                              const Delimiting& delimiting) {
  Persistence out;
  const bool http11 = request.atLeast11();
  const std::string* connection = response.header("Connection");
  const bool noBody = request.method == "HEAD" || !bodyAllowedForStatus(response.status());
  const bool delimited =
      delimiting.coding == BodyCoding::Length || delimiting.coding == BodyCoding::Chunked;
  const bool keepAlive10 = request.wants10KeepAlive && (noBody || delimited);
  out.closeAfter = (!keepAlive10 && (!http11 || request.wantsClose)) ||
                   delimiting.coding == BodyCoding::UntilClose || delimiting.shortOfDeclared ||
                   body != BodyOutcome::Read || request.bothLengthAndChunked ||
                   (connection != nullptr && *connection == "close");
  // A body left unread for its size is said even to HTTP/1.0, which closes anyway.
  const bool forceCloseField = body == BodyOutcome::TooLargeToRead;
  if (out.closeAfter) {
    const bool handlerSaysClose = connection != nullptr && listHasToken(*connection, "close");
    if (forceCloseField || !handlerSaysClose) {
      out.dropHandlerField = true;
      if (http11 || forceCloseField) out.field = "close";
    }
  } else if (keepAlive10 && connection == nullptr) {
    out.field = "keep-alive";
  }
  return out;
}

/// The handler's fields that go out, sorted by name, without those the layer decides on.
std::vector<const Header*> handlerFields(const Response& response, const Delimiting& delimiting,
                                         const Persistence& persistence) {
  const int status = response.status();
  std::vector<const Header*> fields;
  for (const Header& field : response.headers()) {
    const std::string_view name = field.name;
    if (!isToken(name) || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoreCase(name, "Content-Length") && !delimiting.declared) continue;
    if (equalsIgnoreCase(name, "Content-Type") && status == 304) continue;
    if (equalsIgnoreCase(name, "Connection") && persistence.dropHandlerField) continue;
    fields.push_back(&field);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header* a, const Header* b) { return a->name < b->name; });
  return fields;
}

/// The type the layer adds: sniffed from the body when the handler set none (RFC 9110 8.3).
std::string_view addedContentType(const Response& response, const BodySoFar& soFar) noexcept {
  const std::string* contentEncoding = response.header("Content-Encoding");
  if (!bodyAllowedForStatus(response.status()) || response.header("Content-Type") != nullptr ||
      soFar.size == 0 || (contentEncoding != nullptr && !contentEncoding->empty())) {
    return {};
  }
  return sniffContentType(soFar.firstBytes);
}

// A refusal answers a request that could not be read, so nothing of it is known: the reply
// has fixed bytes, HTTP/1.1 and "Connection: close", and the connection ends after its body.
ResponseHead frameRefusal(const Response& response) {
  ResponseHead out;
  out.coding = BodyCoding::UntilClose;
  out.closeAfter = true;
  appendStatusLine(out.bytes, true, response);
  for (const Header& field : response.headers()) {
    if (isToken(field.name)) appendField(out.bytes, field.name, fieldValue(field.value));
  }
  appendField(out.bytes, "Connection", "close");
  out.bytes += "\r\n";
  return out;
}

}  // namespace

ResponseHead frameHead(const Request* request, const Response& response, BodyOutcome body,
                       const BodySoFar& soFar, std::string_view httpDate) {
  if (request == nullptr) return frameRefusal(response);
  const Delimiting delimiting = delimitBody(*request, response, soFar);
  const Persistence persistence = decidePersistence(*request, response, body, delimiting);

  ResponseHead out;
  out.coding = request->method == "HEAD" ? BodyCoding::None : delimiting.coding;
  out.length = delimiting.length;
  out.closeAfter = persistence.closeAfter;

  // The handler's fields first, then the layer's in a fixed order.
  std::string& bytes = out.bytes;
  bytes.reserve(256);
  appendStatusLine(bytes, request->atLeast11(), response);
  for (const Header* field : handlerFields(response, delimiting, persistence)) {
    appendField(bytes, field->name, fieldValue(field->value));
  }
  if (response.header("Date") == nullptr) appendField(bytes, "Date", httpDate);
  if (delimiting.coding == BodyCoding::Length && !delimiting.declared) {
    appendField(bytes, "Content-Length", std::to_string(delimiting.length));
  }
  if (const std::string_view type = addedContentType(response, soFar); !type.empty()) {
    appendField(bytes, "Content-Type", type);
  }
  if (!persistence.field.empty()) appendField(bytes, "Connection", persistence.field);
  if (delimiting.coding == BodyCoding::Chunked) appendField(bytes, "Transfer-Encoding", "chunked");
  bytes += "\r\n";
  return out;
}

std::size_t writeChunkSizeLine(char (&line)[kMaxChunkSizeLine], std::size_t size) noexcept {
  constexpr std::string_view kHex = "0123456789abcdef";
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = kHex[size & 0xF];
    size >>= 4;
  } while (size != 0);
  std::size_t at = 0;
  while (count > 0) line[at++] = digits[--count];
  line[at++] = '\r';
  line[at++] = '\n';
  return at;
}

std::string httpDateNow() {
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 40> text{};
  std::snprintf(text.data(), text.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                kDays[static_cast<std::size_t>(utc.tm_wday)], utc.tm_mday,
                kMonths[static_cast<std::size_t>(utc.tm_mon)], utc.tm_year + 1900, utc.tm_hour,
                utc.tm_min, utc.tm_sec);
  return text.data();
}

}  // namespace cfs::http
