// Media type sniffing of a response body, following the WHATWG MIME Sniffing rules
// (sections 6 and 7) in the order user agents apply them, on at most kSniffedBodyBytes bytes
// (section 5.2).

#include "http/sniff.hpp"

#include <array>
#include <cstdint>

#include "http/framing.hpp"

namespace cfs::http {

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

constexpr bool isSniffSpace(char c) noexcept {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Tags that open an HTML document, matched case-insensitively after leading white space and
// followed by a blank or ">" (MIME Sniffing 7.1).
constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

bool startsWithHtmlTag(std::string_view text) noexcept {
  for (const std::string_view tag : kHtmlTags) {
    if (text.size() <= tag.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      const char c = (tag[i] >= 'A' && tag[i] <= 'Z') ? static_cast<char>(text[i] & 0xdf) : text[i];
      same = c == tag[i];
    }
    const char next = text[tag.size()];
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

/// A byte pattern: the body matches when each byte ANDed with the mask equals the pattern.
/// An empty mask compares bytes exactly.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  bool skipSpace;
  std::string_view type;
};

using namespace std::string_view_literals;

constexpr std::array<Signature, 38> kSignatures = {{
    {"<?xml", {}, true, "text/xml; charset=utf-8"},
    {"%PDF-", {}, false, "application/pdf"},
    {"%!PS-Adobe-", {}, false, "application/postscript"},
    // Byte order marks (MIME Sniffing 7.1 step 5).
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, false, kPlainText},
    // Images (MIME Sniffing 6.1).
    {"\x00\x00\x01\x00"sv, {}, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, false, "image/x-icon"},
    {"BM", {}, false, "image/bmp"},
    {"GIF87a", {}, false, "image/gif"},
    {"GIF89a", {}, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     false, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A", {}, false, "image/png"},
    {"\xFF\xD8\xFF", {}, false, "image/jpeg"},
    // Audio and video (MIME Sniffing 6.2).
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {"ID3", {}, false, "audio/mpeg"},
    {"OggS\x00"sv, {}, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/wave"},
    // video/mp4 is tested by sniffMp4 in its place here.
    {{}, {}, false, "video/mp4"},
    {"\x1A\x45\xDF\xA3", {}, false, "video/webm"},
    // Fonts (MIME Sniffing 6.3): 34 bytes of any value, then "LP".
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     false, "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, false, "font/ttf"},
    {"OTTO", {}, false, "font/otf"},
    {"ttcf", {}, false, "font/collection"},
    {"wOFF", {}, false, "font/woff"},
    {"wOF2", {}, false, "font/woff2"},
    // Archives (MIME Sniffing 6.4).
    {"\x1F\x8B\x08", {}, false, "application/x-gzip"},
    {"PK\x03\x04", {}, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, false, "application/x-rar-compressed"},
    {"\x00\x61sm"sv, {}, false, "application/wasm"},
}};

bool matches(const Signature& signature, std::string_view data) noexcept {
  if (data.size() < signature.pattern.size()) return false;
  for (std::size_t i = 0; i < signature.pattern.size(); ++i) {
    const char byte =
        signature.mask.empty() ? data[i] : static_cast<char>(data[i] & signature.mask[i]);
    if (byte != signature.pattern[i]) return false;
  }
  return true;
}

std::uint32_t bigEndian32(std::string_view bytes) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}

// An ISO media box "ftyp" naming an mp4 brand (MIME Sniffing 6.2.1).
bool sniffMp4(std::string_view data) noexcept {
  if (data.size() < 12) return false;
  const std::size_t boxSize = bigEndian32(data);
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  for (std::size_t at = 8; at < boxSize; at += 4) {
    if (at == 12) continue;  // the version of the major brand
    if (data.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// Text holds none of the binary data bytes (MIME Sniffing 7.2 step 4).
bool looksLikeText(std::string_view data) noexcept {
  for (const char c : data) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x08 || byte == 0x0b || (byte >= 0x0e && byte <= 0x1a) ||
        (byte >= 0x1c && byte <= 0x1f)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view sniffContentType(std::string_view body) noexcept {
  const std::string_view data = body.substr(0, kSniffedBodyBytes);
  std::size_t firstNonSpace = 0;
  while (firstNonSpace < data.size() && isSniffSpace(data[firstNonSpace])) ++firstNonSpace;
  const std::string_view trimmed = data.substr(firstNonSpace);

  if (startsWithHtmlTag(trimmed)) return kHtml;
  for (const Signature& signature : kSignatures) {
    if (signature.pattern.empty()) {
      if (sniffMp4(data)) return signature.type;
      continue;
    }
    if (matches(signature, signature.skipSpace ? trimmed : data)) return signature.type;
  }
  if (looksLikeText(trimmed)) return kPlainText;
  return "application/octet-stream";
}

}  // namespace cfs::http
