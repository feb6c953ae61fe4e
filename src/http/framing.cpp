#include "http/framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "http/chars.hpp"
#include "http/replies.hpp"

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

void appendStatusLine(std::string& out, bool http11, int status) {
  out += http11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  const std::string_view text = statusText(status);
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

/// The fields the layer adds after the handler's own, in the order they are written.
struct LayerFields {
  std::string_view date;
  std::string contentLength;
  std::string_view contentType;
  std::string_view connection;
  bool chunked = false;
};

/// A Content-Length that a handler set; empty when it is no non-negative number.
std::optional<std::uint64_t> handlerLength(const Response& response) noexcept {
  const std::string* field = response.header("Content-Length");
  if (field == nullptr) return std::nullopt;
  std::string_view text = *field;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parseLength(text);
}

/// Framing (RFC 9112 6.3): the length that the handler of a held body set, else the length
/// of a body that ended within what is held back, else chunks for HTTP/1.1 and the end of the
/// connection for HTTP/1.0.
BodyCoding chooseCoding(const Request& request, int status, const BodySoFar& soFar,
                        bool declared) noexcept {
  if (!bodyAllowedForStatus(status)) return BodyCoding::None;
  const bool isHead = request.method == "HEAD";
  if (declared) return BodyCoding::Length;
  if (soFar.complete && soFar.size <= kMaxBufferedBody) {
    // A HEAD handler that wrote nothing may have left the body out on purpose, so an empty
    // body says nothing about the length of the GET response.
    if (isHead && soFar.size == 0) return BodyCoding::None;
    return BodyCoding::Length;
  }
  if (isHead) return BodyCoding::None;
  return request.atLeast11() ? BodyCoding::Chunked : BodyCoding::UntilClose;
}

}  // namespace

ResponseHead frameHead(const Request& request, const Response& response, BodyOutcome body,
                       const BodySoFar& soFar, std::string_view httpDate) {
  ResponseHead out;
  LayerFields layer;
  const int status = response.status();
  const bool http11 = request.atLeast11();
  const bool isHead = request.method == "HEAD";

  // Only a body held whole can be measured against the length its handler set.
  const std::optional<std::uint64_t> declared =
      soFar.complete ? handlerLength(response) : std::nullopt;
  const BodyCoding coding = chooseCoding(request, status, soFar, declared.has_value());
  const bool delimited = coding == BodyCoding::Length || coding == BodyCoding::Chunked;
  out.coding = isHead ? BodyCoding::None : coding;
  if (coding == BodyCoding::Length) {
    if (declared) {
      out.length = *declared;
      // Whatever falls short would be read as the start of the next response.
      out.closeAfter = !isHead && soFar.size < *declared;
    } else {
      out.length = soFar.size;
      layer.contentLength = std::to_string(soFar.size);
    }
  }
  if (coding == BodyCoding::UntilClose) out.closeAfter = true;
  layer.chunked = coding == BodyCoding::Chunked;

  // Persistence (RFC 9112 9.3): HTTP/1.0 keeps the connection only when asked to and when the
  // client can tell where the response ends.
  const std::string* connection = response.header("Connection");
  const bool noBody = isHead || !bodyAllowedForStatus(status);
  bool keepAlive10 = false;
  if (request.wants10KeepAlive && (noBody || delimited)) {
    keepAlive10 = true;
  } else if (!http11 || request.wantsClose) {
    out.closeAfter = true;
  }
  if (body != BodyOutcome::Read || request.bothLengthAndChunked ||
      (connection != nullptr && *connection == "close")) {
    out.closeAfter = true;
  }
  const bool forceCloseField = body == BodyOutcome::TooLargeToRead;
  bool dropHandlerConnection = false;
  if (out.closeAfter) {
    const bool handlerSaysClose = connection != nullptr && listHasToken(*connection, "close");
    if (forceCloseField || !handlerSaysClose) {
      dropHandlerConnection = true;
      if (http11 || forceCloseField) layer.connection = "close";
    }
  } else if (keepAlive10 && connection == nullptr) {
    layer.connection = "keep-alive";
  }

  const std::string* contentEncoding = response.header("Content-Encoding");
  if (bodyAllowedForStatus(status) && response.header("Content-Type") == nullptr &&
      soFar.size > 0 && (contentEncoding == nullptr || contentEncoding->empty())) {
    layer.contentType = sniffContentType(soFar.firstBytes);
  }
  if (response.header("Date") == nullptr) layer.date = httpDate;

  // The handler's fields, sorted by name, without those the layer decides on.
  std::vector<const Header*> fields;
  for (const Header& field : response.headers()) {
    const std::string_view name = field.name;
    if (!isToken(name) || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoreCase(name, "Content-Length") && (!declared || !bodyAllowedForStatus(status))) {
      continue;
    }
    if (equalsIgnoreCase(name, "Content-Type") && status == 304) continue;
    if (equalsIgnoreCase(name, "Connection") && dropHandlerConnection) continue;
    fields.push_back(&field);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header* a, const Header* b) { return a->name < b->name; });

  out.bytes.reserve(256);
  appendStatusLine(out.bytes, http11, status);
  for (const Header* field : fields) appendField(out.bytes, field->name, fieldValue(field->value));
  if (!layer.date.empty()) appendField(out.bytes, "Date", layer.date);
  if (!layer.contentLength.empty()) appendField(out.bytes, "Content-Length", layer.contentLength);
  if (!layer.contentType.empty()) appendField(out.bytes, "Content-Type", layer.contentType);
  if (!layer.connection.empty()) appendField(out.bytes, "Connection", layer.connection);
  if (layer.chunked) appendField(out.bytes, "Transfer-Encoding", "chunked");
  out.bytes += "\r\n";
  return out;
}

FramedResponse frameResponse(const Request& request, const Response& response, BodyOutcome body,
                             std::string_view httpDate) {
  const std::string held = response.heldBody();
  const std::string_view sniffed = std::string_view(held).substr(0, 512);
  ResponseHead head =
      frameHead(request, response, body, BodySoFar{held.size(), true, sniffed}, httpDate);
  FramedResponse out;
  out.head = std::move(head.bytes);
  out.closeAfter = head.closeAfter;
  if (head.coding == BodyCoding::None) return out;
  out.body = held.substr(0, head.coding == BodyCoding::Length ? head.length : held.size());
  if (head.coding == BodyCoding::Chunked) {
    // The whole body as one chunk, then the last chunk and an empty trailer (RFC 9112 7.1).
    out.bodyPrefix = chunkSizeLine(held.size());
    out.bodySuffix = "\r\n0\r\n\r\n";
  }
  return out;
}

std::string chunkSizeLine(std::size_t size) {
  std::array<char, 24> line{};
  const int n = std::snprintf(line.data(), line.size(), "%zx\r\n", size);
  return std::string(line.data(), static_cast<std::size_t>(n));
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
