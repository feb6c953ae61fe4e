#include "web/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

#include "common/byte_scan.hpp"
#include "common/utf8.hpp"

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

// Room for the quotes, the separators and some escapes before the first reallocation.
constexpr std::size_t kJsonSlack = 256;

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

void appendEscape(std::string& out, unsigned char c) {
  const std::string_view escape = shortEscape(c);
  if (!escape.empty()) {
    out.append(escape);
    return;
  }
  const char unicode[] = {'\\', 'u', '0', '0', kLowerHex[c >> 4], kLowerHex[c & 0x0F]};
  out.append(unicode, sizeof unicode);
}

// U+2028 and U+2029 are valid JSON but end a line in JavaScript, so they go out escaped.
std::string_view separatorEscape(std::string_view sequence) noexcept {
  if (sequence == "\xE2\x80\xA8") return "\\u2028";
  if (sequence == "\xE2\x80\xA9") return "\\u2029";
  return {};
}

void appendBool(std::string& out, bool value) {
  out.append(value ? "true" : "false");
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t plainFrom = 0;
  std::size_t at = 0;
  while ((at = findFlagged(text, at, kJsonAttention)) < text.size()) {
    const auto c = static_cast<unsigned char>(text[at]);
    const JsonByte kind = kJsonByte[c];
    std::size_t consumed = 1;
    std::string_view replacement;
    if (kind == JsonByte::NonAscii) {
      consumed = decodeUtf8(text, at).length;
      if (consumed != 0) {
        replacement = separatorEscape(text.substr(at, consumed));
        if (replacement.empty()) {
          at += consumed;
          continue;
        }
      } else {
        // Each byte of an invalid stretch is replaced on its own; the scan resumes right after.
        consumed = 1;
        replacement = kReplacementEscape;
      }
    }
    out.append(text, plainFrom, at - plainFrom);
    if (kind == JsonByte::Escaped) {
      appendEscape(out, c);
    } else {
      out.append(replacement);
    }
    at += consumed;
    plainFrom = at;
  }
  out.append(text, plainFrom, text.size() - plainFrom);
  out.push_back('"');
}

void appendJson(std::string& out, const Status& status) {
  std::size_t size = kJsonSlack + status.Now.size() + status.Version.size() + status.PID.size() +
                     status.Detail.size() + status.CloudflaredVersion.size() +
                     status.Metrics.size();
  for (const std::string& line : status.LastLog) size += line.size() + 3;

  out.reserve(out.size() + size);
  out.append("{\"now\":");
  appendJsonString(out, status.Now);
  out.append(",\"version\":");
  appendJsonString(out, status.Version);
  out.append(",\"configured\":");
  appendBool(out, status.Configured);
  out.append(",\"running\":");
  appendBool(out, status.Running);
  out.append(",\"pid\":");
  appendJsonString(out, status.PID);
  out.append(",\"detail\":");
  appendJsonString(out, status.Detail);
  out.append(",\"cloudflared_version\":");
  appendJsonString(out, status.CloudflaredVersion);
  out.append(",\"registered\":");
  appendBool(out, status.Registered);
  out.append(",\"metrics\":");
  appendJsonString(out, status.Metrics);
  out.append(",\"last_log\":[");
  bool first = true;
  for (const std::string& line : status.LastLog) {
    if (!first) out.push_back(',');
    first = false;
    appendJsonString(out, line);
  }
  out.append("]}\n");
}

std::string encodeJson(const Status& status) {
  std::string out;
  appendJson(out, status);
  return out;
}

}  // namespace cfs
