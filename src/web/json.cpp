#include "web/json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/ascii.hpp"
#include "common/byte_set.hpp"
#include "common/escape_within.hpp"
#include "common/utf8.hpp"
#include "web/rendered_body.hpp"
#include "web/streamed_document.hpp"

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
    table[c] = {'\\', 'u', '0', '0', kLowerHexDigits[c >> 4], kLowerHexDigits[c & 0x0F]};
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

// What goes out for the byte at `at` of `text`, one that kJsonAttention flags.
inline EscapeStep jsonStepAt(std::string_view text, std::size_t at) noexcept {
  const auto c = static_cast<unsigned char>(text[at]);
  if (kJsonByte[c] != JsonByte::NonAscii) return replaceBytes(1, escapeOf(c));
  const std::size_t length = decodeUtf8(text, at).length;
  // Each byte of an invalid stretch is replaced on its own; the scan resumes right after.
  if (length == 0) return replaceBytes(1, kReplacementEscape);
  const std::string_view separator = separatorEscape(text.substr(at, length));
  if (!separator.empty()) return replaceBytes(length, separator);
  // A valid sequence is copied as it stands, whole or not at all.
  return keepBytes(length);
}

}  // namespace

std::size_t appendJsonCharsWithin(std::string& out, std::string_view text, std::size_t from,
                                  std::size_t limit) {
  // A lambda of its own type, not a function pointer, so that the step is inlined into the loop.
  return appendFlaggedWithin(
      out, text, from, limit, kJsonAttention,
      [](std::string_view whole, std::size_t at) noexcept { return jsonStepAt(whole, at); });
}

namespace {

/// "true" or "false" for the flag `Flag` of the status.
template <bool Status::*Flag>
std::string_view flagText(const Status& status) noexcept {
  return status.*Flag ? "true" : "false";
}

// The object before the log: the members, each value escaped apart from its quotes.
constexpr HeadPiece kHeadPieces[] = {
    fixedText("{\"now\":\""),
    escapedText(fieldText<&Status::Now>),
    fixedText("\",\"version\":\""),
    escapedText(fieldText<&Status::Version>),
    fixedText("\",\"configured\":"),
    unescapedText(flagText<&Status::Configured>),
    fixedText(",\"running\":"),
    unescapedText(flagText<&Status::Running>),
    fixedText(",\"pid\":\""),
    escapedText(fieldText<&Status::PID>),
    fixedText("\",\"detail\":\""),
    escapedText(fieldText<&Status::Detail>),
    fixedText("\",\"cloudflared_version\":\""),
    escapedText(fieldText<&Status::CloudflaredVersion>),
    fixedText("\",\"registered\":"),
    unescapedText(flagText<&Status::Registered>),
    fixedText(",\"metrics\":\""),
    escapedText(fieldText<&Status::Metrics>),
    fixedText("\",\"last_log\":["),
};

// The object in document order: the pieces above, then for each log line the separator with
// the quotes and the line escaped, then the end.
class JsonDocument final : public RenderedBody {
 public:
  explicit JsonDocument(const Status& status) noexcept
      : RenderedBody(appendJsonCharsWithin, kHeadPieces, status) {}

 private:
  DocumentPiece linePiece(std::size_t line, int part) const override {
    if (part == 1) return {snapshot().LastLog[line], true};
    return {line == 0 ? "\"" : "\",\"", false};
  }
  DocumentPiece endPiece() const override {
    return {snapshot().LastLog.empty() ? "]}\n" : "\"]}\n", false};
  }
};

// The log lines of a long tail, read again as the object is sent. Escapes are six bytes at
// most ("\u001b"), and a UTF-8 sequence cut between two pieces waits for the rest of it.
constexpr LogLineForm kStreamedLines{"\"", "\",\"",    "", "\"]}\n", "]}\n", appendJsonCharsWithin,
                                     6,    cutUtf8Tail};

}  // namespace

std::unique_ptr<http::BodySource> jsonBody(Status status) {
  if (std::shared_ptr<TailStream> stream = status.LastLogStream) {
    return std::make_unique<StreamedDocument>(kHeadPieces, appendJsonCharsWithin, kStreamedLines,
                                              std::move(status), std::move(stream));
  }
  return std::make_unique<OwningBody<JsonDocument, Status>>(std::move(status));
}

}  // namespace cfs
