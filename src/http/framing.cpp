#include "http/framing.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

#include "common/trim.hpp"
#include "http/chars.hpp"
#include "http/persistence.hpp"
#include "http/sniff.hpp"
#include "http/status_text.hpp"

namespace cfs::http {

namespace {

void appendField(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

bool isBlankOrLineBreak(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// Appends a handler's field as it can go on the wire: a line break in the value would end the
/// field, so each one becomes a space, and blanks at either end go.
void appendHandlerField(std::string& out, std::string_view name, std::string_view value) {
  value = trimBytes(value, isBlankOrLineBreak);
  const std::size_t valueAt = out.size() + name.size() + 2;
  appendField(out, name, value);
  for (std::size_t i = valueAt; i < valueAt + value.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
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
  ResponseCoding coding = ResponseCoding::None;  ///< what a GET would get, also for HEAD
  std::optional<std::uint64_t> declared;         ///< the handler's own length, when it is used
  std::uint64_t length = 0;                      ///< the length, with ResponseCoding::Length
  bool shortOfDeclared = false;                  ///< the body ended before the handler's length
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
    out.coding = ResponseCoding::Length;
    out.length = *out.declared;
    // Whatever falls short would be read as the start of the next response.
    out.shortOfDeclared = !isHead && soFar.size < *out.declared;
  } else if (soFar.complete && soFar.size <= kMaxBufferedBody) {
    // A HEAD handler that wrote nothing may have left the body out on purpose, so an empty
    // body says nothing about the length of the GET response.
    if (!isHead || soFar.size > 0) {
      out.coding = ResponseCoding::Length;
      out.length = soFar.size;
    }
  } else if (!isHead) {
    out.coding = request.atLeast11() ? ResponseCoding::Chunked : ResponseCoding::UntilClose;
  }
  return out;
}

/// Pointers to fields, kept without allocating while they are few, as they are for every
/// handler here.
class FieldList {
 public:
  void add(const Header* field) {
    if (many_.empty() && count_ < few_.size()) {
      few_[count_++] = field;
      return;
    }
    if (many_.empty()) many_.assign(few_.begin(), few_.end());
    many_.push_back(field);
    ++count_;
  }
  std::span<const Header*> all() noexcept {
    return many_.empty() ? std::span<const Header*>(few_.data(), count_) : many_;
  }

 private:
  std::array<const Header*, 16> few_{};
  std::vector<const Header*> many_;
  std::size_t count_ = 0;
};

/// The handler's fields that go out, sorted by name, without those the layer decides on.
FieldList handlerFields(const Response& response, const Delimiting& delimiting,
                        const Persistence& persistence) {
  const int status = response.status();
  FieldList fields;
  for (const Header& field : response.headers()) {
    const std::string_view name = field.name;
    if (!isToken(name) || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
    if (equalsIgnoreCase(name, "Content-Length") && !delimiting.declared) continue;
    if (equalsIgnoreCase(name, "Content-Type") && status == 304) continue;
    if (equalsIgnoreCase(name, "Connection") && persistence.dropHandlerField) continue;
    fields.add(&field);
  }
  // Sorted in place by insertion, which keeps equal names in order and, unlike
  // std::stable_sort, needs no buffer for the few fields a handler sets.
  const std::span<const Header*> all = fields.all();
  for (std::size_t i = 1; i < all.size(); ++i) {
    const Header* field = all[i];
    std::size_t at = i;
    for (; at > 0 && field->name < all[at - 1]->name; --at) all[at] = all[at - 1];
    all[at] = field;
  }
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
  out.coding = ResponseCoding::UntilClose;
  out.closeAfter = true;
  appendStatusLine(out.bytes, true, response);
  for (const Header& field : response.headers()) {
    if (isToken(field.name)) appendHandlerField(out.bytes, field.name, field.value);
  }
  appendField(out.bytes, "Connection", "close");
  out.bytes += "\r\n";
  return out;
}

}  // namespace

bool bodyAllowedForStatus(int status) noexcept {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}

ResponseHead frameHead(const Request* request, const Response& response, RequestBodyOutcome body,
                       const BodySoFar& soFar, std::string_view httpDate) {
  if (request == nullptr) return frameRefusal(response);
  const Delimiting delimiting = delimitBody(*request, response, soFar);
  const Persistence persistence =
      decidePersistence(*request, response, body, delimiting.coding, delimiting.shortOfDeclared);

  ResponseHead out;
  out.coding = request->method == "HEAD" ? ResponseCoding::None : delimiting.coding;
  out.length = delimiting.length;
  out.closeAfter = persistence.closeAfter;

  // The handler's fields first, then the layer's in a fixed order.
  std::string& bytes = out.bytes;
  bytes.reserve(256);
  appendStatusLine(bytes, request->atLeast11(), response);
  FieldList fields = handlerFields(response, delimiting, persistence);
  for (const Header* field : fields.all()) {
    appendHandlerField(bytes, field->name, field->value);
  }
  if (response.header("Date") == nullptr) appendField(bytes, "Date", httpDate);
  if (delimiting.coding == ResponseCoding::Length && !delimiting.declared) {
    appendField(bytes, "Content-Length", std::to_string(delimiting.length));
  }
  if (const std::string_view type = addedContentType(response, soFar); !type.empty()) {
    appendField(bytes, "Content-Type", type);
  }
  if (!persistence.field.empty()) appendField(bytes, "Connection", persistence.field);
  if (delimiting.coding == ResponseCoding::Chunked)
    appendField(bytes, "Transfer-Encoding", "chunked");
  bytes += "\r\n";
  return out;
}

}  // namespace cfs::http
