#include "web/json.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/byte_scan.hpp"
#include "common/byte_set.hpp"
#include "common/utf8.hpp"
#include "web/rendered_body.hpp"

namespace cfs {
namespace {

// What the string writer does with a byte on its own.
enum class JsonByte : std::uint8_t {
  Plain,     // copied as it stands
  Escaped,   // written as a backslash escape
  NonAscii,  // starts a UTF-8 sequence that must be checked first
};

// Escaped: the controls 0x00-0x1F, the two characters JSON itself reserves (quotation mark,
// backslash), and <, > and & so that the body can never close a script or open a tag when a
// browser guesses at it. 0x7F stays plain.
constexpr std::array<JsonByte, 256> makeJsonByteTable() {
  std::array<JsonByte, 256> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      table[c] = JsonByte::Escaped;
    } else if (c >= 0x80) {
      table[c] = JsonByte::NonAscii;
    } else {
      table[c] = JsonByte::Plain;
    }
  }
  return table;
}
constexpr std::array<JsonByte, 256> kJsonByte = makeJsonByteTable();

// The bytes that are not copied as they stand.
constexpr ByteSet makeJsonAttentionSet() {
  ByteSet set{};
  for (std::size_t c = 0; c < set.size(); ++c) set[c] = kJsonByte[c] != JsonByte::Plain;
  return set;
}
constexpr ByteSet kJsonAttention = makeJsonAttentionSet();

constexpr std::string_view kLowerHex = "0123456789abcdef";
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The two-character escapes of RFC 8259, section 7; empty for bytes that have none.
std::string_view shortEscape(unsigned char c) noexcept {
  switch (c) {
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    default:
      return {};
  }
}

// The escape of a byte that JSON or this server keeps out of strings as it stands.
constexpr std::array<std::array<char, 6>, 0x80> makeUnicodeEscapes() {
  std::array<std::array<char, 6>, 0x80> table{};
  for (std::size_t c = 0; c < table.size(); ++c) {
    table[c] = {'\\', 'u', '0', '0', kLowerHex[c >> 4], kLowerHex[c & 0x0F]};
  }
  return table;
}
constexpr std::array<std::array<char, 6>, 0x80> kUnicodeEscapes = makeUnicodeEscapes();

std::string_view escapeOf(unsigned char c) noexcept {
  const std::string_view escape = shortEscape(c);
  if (!escape.empty()) return escape;
  return {kUnicodeEscapes[c].data(), kUnicodeEscapes[c].size()};
}

// U+2028 and U+2029 are valid JSON but end a line in JavaScript, so they go out escaped.
std::string_view separatorEscape(std::string_view sequence) noexcept {
  if (sequence == "\xE2\x80\xA8") return "\\u2028";
  if (sequence == "\xE2\x80\xA9") return "\\u2029";
  return {};
}

}  // namespace

std::size_t appendJsonCharsWithin(std::string& out, std::string_view text, std::size_t from,
                                  std::size_t limit) {
  std::size_t plainFrom = from;
  std::size_t at = from;
  for (;;) {
    // Only the bytes that may still fit are looked at, so that a long text written in many
    // calls is scanned once.
    const std::size_t room = limit - out.size() - (at - plainFrom);
    const std::size_t window = at + std::min(text.size() - at, room);
    const std::size_t found = findFlagged(text.substr(0, window), at, kJsonAttention);
    const std::size_t roomLeft = room - (found - at);
    at = found;
    if (at == window) break;
    const auto c = static_cast<unsigned char>(text[at]);
    const JsonByte kind = kJsonByte[c];
    std::size_t consumed = 1;
    std::string_view replacement;
    if (kind == JsonByte::NonAscii) {
      consumed = decodeUtf8(text, at).length;
      if (consumed != 0) {
        replacement = separatorEscape(text.substr(at, consumed));
        if (replacement.empty()) {
          // A valid sequence is copied as it stands, whole or not at all.
          if (consumed > roomLeft) break;
          at += consumed;
          continue;
        }
      } else {
        // Each byte of an invalid stretch is replaced on its own; the scan resumes right after.
        consumed = 1;
        replacement = kReplacementEscape;
      }
    } else {
      replacement = escapeOf(c);
    }
    if (replacement.size() > roomLeft) break;
    out.append(text, plainFrom, at - plainFrom);
    out.append(replacement);
    at += consumed;
    plainFrom = at;
  }
  out.append(text, plainFrom, at - plainFrom);
  return at;
}

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  appendJsonCharsWithin(out, text, 0, std::string::npos);
  out.push_back('"');
}

namespace {

// The object in document order: the members before the log, each value escaped apart from
// its quotes, then for each log line the separator with the quotes and the line escaped, then
// the end.
class JsonDocument final : public RenderedBody {
 public:
  explicit JsonDocument(const Status& status) noexcept
      : RenderedBody(appendJsonCharsWithin, kHeadPieces, status.LastLog.size()), status_(status) {}

 private:
  static constexpr std::size_t kHeadPieces = 19;

  DocumentPiece linePiece(std::size_t line, int part) const override {
    if (part == 1) return {status_.LastLog[line], true};
    return {line == 0 ? "\"" : "\",\"", false};
  }
  DocumentPiece endPiece() const override {
    return {status_.LastLog.empty() ? "]}\n" : "\"]}\n", false};
  }

  DocumentPiece headPiece(std::size_t index) const override {
    switch (index) {
      case 0:
        return {"{\"now\":\"", false};
      case 1:
        return {status_.Now, true};
      case 2:
        return {"\",\"version\":\"", false};
      case 3:
        return {status_.Version, true};
      case 4:
        return {"\",\"configured\":", false};
      case 5:
        return {boolText(status_.Configured), false};
      case 6:
        return {",\"running\":", false};
      case 7:
        return {boolText(status_.Running), false};
      case 8:
        return {",\"pid\":\"", false};
      case 9:
        return {status_.PID, true};
      case 10:
        return {"\",\"detail\":\"", false};
      case 11:
        return {status_.Detail, true};
      case 12:
        return {"\",\"cloudflared_version\":\"", false};
      case 13:
        return {status_.CloudflaredVersion, true};
      case 14:
        return {"\",\"registered\":", false};
      case 15:
        return {boolText(status_.Registered), false};
      case 16:
        return {",\"metrics\":\"", false};
      case 17:
        return {status_.Metrics, true};
      default:
        return {"\",\"last_log\":[", false};
    }
  }

  static std::string_view boolText(bool value) noexcept { return value ? "true" : "false"; }

  const Status& status_;
};

}  // namespace

std::unique_ptr<http::BodySource> jsonBody(Status status) {
  return std::make_unique<OwningBody<JsonDocument, Status>>(std::move(status));
}

std::string encodeJson(const Status& status) {
  std::string out;
  JsonDocument body(status);
  while (body.fill(out, std::string::npos)) {
  }
  return out;
}

}  // namespace cfs
