#include "server/framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "server/chars.hpp"
#include "server/replies.hpp"

namespace cfs::http {

namespace {

// Responses to these never carry content (RFC 9110 6.4.1).
bool bodyAllowedForStatus(int status) noexcept {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

/// A Content-Length that a handler set; empty when it is no non-negative number.
std::optional<std::uint64_t> handlerLength(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return parseLength(text);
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

}  // namespace

FramedResponse frameResponse(const Request& request, const Response& response,
                             const ConnectionFacts& facts, std::string_view httpDate) {
  FramedResponse out;
  LayerFields layer;
  const int status = response.status();
  const bool http11 = request.atLeast11();
  const bool isHead = request.method == "HEAD";
  const bool bodyAllowed = bodyAllowedForStatus(status);
  const std::string_view body = response.body();

  const std::string* setLength = response.header("Content-Length");
  const std::optional<std::uint64_t> declared =
      setLength != nullptr ? handlerLength(*setLength) : std::nullopt;

  // Framing (RFC 9112 6.3): the handler's own length, else the length of a body short enough
  // to be held back, else chunks for HTTP/1.1 and the end of the connection for HTTP/1.0.
  bool hasLength = false;
  if (!bodyAllowed) {
    // No body and no length go with these statuses.
  } else if (declared) {
    hasLength = true;
    if (!isHead) {
      out.body = body.substr(0, *declared);
      // Whatever falls short would be read as the start of the next response.
      out.closeAfter = body.size() < *declared;
    }
  } else if (body.size() <= kMaxBufferedBody) {
    // A HEAD handler that wrote nothing may have left the body out on purpose, so an empty
    // body says nothing about the length of the GET response.
    if (!isHead || !body.empty()) {
      hasLength = true;
      layer.contentLength = std::to_string(body.size());
    }
    if (!isHead) out.body = body;
  } else if (!isHead) {
    if (http11) {
      layer.chunked = true;
    } else {
      out.closeAfter = true;
    }
    out.body = body;
  }

  // Persistence (RFC 9112 9.3): HTTP/1.0 keeps the connection only when asked to and when the
  // client can tell where the response ends.
  const std::string* connection = response.header("Connection");
  bool keepAlive10 = false;
  if (request.wants10KeepAlive && (isHead || hasLength || !bodyAllowed)) {
    keepAlive10 = true;
  } else if (!http11 || request.wantsClose) {
    out.closeAfter = true;
  }
  if (facts.closeAfterReply || request.bothLengthAndChunked ||
      (connection != nullptr && *connection == "close")) {
    out.closeAfter = true;
  }
  bool dropHandlerConnection = false;
  if (out.closeAfter) {
    const bool handlerSaysClose = connection != nullptr && listHasToken(*connection, "close");
    if (facts.forceCloseHeader || !handlerSaysClose) {
      dropHandlerConnection = true;
      if (http11 || facts.forceCloseHeader) layer.connection = "close";
    }
  } else if (keepAlive10 && connection == nullptr) {
    layer.connection = "keep-alive";
  }

  const std::string* contentEncoding = response.header("Content-Encoding");
  if (bodyAllowed && response.header("Content-Type") == nullptr && !body.empty() &&
      (contentEncoding == nullptr || contentEncoding->empty())) {
    layer.contentType = sniffContentType(body);
  }
  if (response.header("Date") == nullptr) layer.date = httpDate;

  // The handler's fields, sorted by name, without those the layer decides on.
  std::vector<const Header*> fields;
  for (const Header& field : response.headers()) {
    const std::string_view name = field.name;
    if (!isToken(name) || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoreCase(name, "Content-Length") && (!declared || !bodyAllowed)) continue;
    if (equalsIgnoreCase(name, "Content-Type") && status == 304) continue;
    if (equalsIgnoreCase(name, "Connection") && dropHandlerConnection) continue;
    fields.push_back(&field);
  }
  std::stable_sort(fields.begin(), fields.end(),
                   [](const Header* a, const Header* b) { return a->name < b->name; });

  out.head.reserve(256);
  appendStatusLine(out.head, http11, status);
  for (const Header* field : fields) appendField(out.head, field->name, fieldValue(field->value));
  if (!layer.date.empty()) appendField(out.head, "Date", layer.date);
  if (!layer.contentLength.empty()) appendField(out.head, "Content-Length", layer.contentLength);
  if (!layer.contentType.empty()) appendField(out.head, "Content-Type", layer.contentType);
  if (!layer.connection.empty()) appendField(out.head, "Connection", layer.connection);
  if (layer.chunked) appendField(out.head, "Transfer-Encoding", "chunked");
  out.head += "\r\n";

  if (layer.chunked) {
    // The whole body as one chunk, then the last chunk and an empty trailer (RFC 9112 7.1).
    std::array<char, 24> size{};
    std::snprintf(size.data(), size.size(), "%zx\r\n", out.body.size());
    out.bodyPrefix = size.data();
    out.bodySuffix = "\r\n0\r\n\r\n";
  }
  return out;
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
