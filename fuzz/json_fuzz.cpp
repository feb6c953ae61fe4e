// Any bytes through the JSON and HTML encoders. A JSON string must parse with a strict decoder
// and give back the text with each byte of invalid UTF-8 replaced by U+FFFD, and must hold no
// raw control byte, no <, > or &, and no raw line or paragraph separator. The whole status
// object must parse with its ten keys in order. Escaped HTML must hold none of the seven
// special bytes and unescape to the text; inserted texts add no markup to the page.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "status/status.hpp"
#include "support/documents.hpp"
#include "web/json.hpp"
#include "web/page.hpp"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Picks one to four bytes by the size of `cp`; U+00E9 takes the two-byte branch and gives C3 A9.
// Nothing here rejects a surrogate, so JsonReader::string() must combine or refuse them before
// calling.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

/// The code point of the UTF-8 sequence at `at` and its length, by the arithmetic of RFC 3629
/// rather than by ranges of lead and second bytes; nullopt for anything invalid.
struct Decoded {
  std::uint32_t cp;
  std::size_t length;
};

// Needs `at` below text.size(), because the lead byte is read before any length check.
std::optional<Decoded> decodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  std::uint32_t cp = 0;
  if (lead < 0x80) return Decoded{lead, 1};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    // A continuation byte (80 to BF) or F8 and above cannot start a sequence.
    return std::nullopt;
  }
  // Must come before the loop, which reads `length - 1` more bytes without a bounds check of its
  // own.
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  // Indexed by length: the smallest code point that needs that many bytes. C0 AF decodes to 0x2F,
  // below 0x80, so this overlong form is refused.
  constexpr std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kShortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return std::nullopt;
  }
  return Decoded{cp, length};
}

/// `text` with each byte that begins no valid sequence replaced by U+FFFD.
std::string validUtf8(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (const std::optional<Decoded> d = decodeUtf8(text, at)) {
      out += text.substr(at, d->length);
      at += d->length;
    } else {
      out += kReplacement;
      // Moves on by a single byte, not by the length the lead promised, so E2 82 41 becomes two
      // replacements and then "A".
      ++at;
    }
  }
  return out;
}

/// A strict reader of the JSON subset the encoder writes (RFC 8259): objects, arrays, strings
/// and the two booleans, no white space. Every failure is a finding.
class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool atEnd() const { return at_ == text_.size(); }
  // Consumes `c` only on a match; otherwise the position stays where it was.
  bool take(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool takeWord(std::string_view word) {
    // `at_` never passes the end, so substr cannot throw; a remainder shorter than `word` simply
    // compares unequal.
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // Starts at the opening quote and leaves the position just after the closing one. Raw bytes from
  // 0x20 up are copied without a UTF-8 check, which is why checkJsonString validates the encoded
  // text separately.
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ == text_.size()) return std::nullopt;
      switch (text_[at_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          std::optional<std::uint32_t> cp = hex4();
          if (!cp) return std::nullopt;
          // A low surrogate is valid only as the second half of a pair, which the next branch
          // consumes.
          if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!takeWord("\\u")) return std::nullopt;
            const std::optional<std::uint32_t> low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          appendUtf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
    // The text ran out before a closing quote.
    return std::nullopt;
  }

 private:
  std::optional<std::uint32_t> hex4() {
    if (text_.size() - at_ < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      // Stays -1 when none of the three ranges matches, which marks a character that is not a hex
      // digit.
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return value;
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

void checkJsonString(std::string_view text) {
  std::string out(1, '"');
  cfs::appendJsonCharsWithin(out, text, 0, std::string::npos);
  out += '"';
  FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail the
  // comparison.
  for (const char c : out) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  FUZZ_CHECK(out.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(out.find("\xE2\x80\xA9") == std::string::npos);
  // validUtf8 changes only invalid bytes, so equality means the output is valid UTF-8.
  FUZZ_CHECK(validUtf8(out) == out);
  JsonReader reader(out);
  const std::optional<std::string> decoded = reader.string();
  // atEnd() catches an unescaped quote inside the text, which would end the string early. This
  // check also has to precede the dereference below.
  FUZZ_CHECK(decoded && reader.atEnd());
  FUZZ_CHECK(*decoded == validUtf8(text));
}

void checkJsonObject(const cfs::Status& status) {
  const std::string body = cfs::testing::jsonText(status);
  FUZZ_CHECK(!body.empty() && body.back() == '\n');
  // The final line feed is cut off because the reader accepts no white space.
  JsonReader reader(std::string_view(body).substr(0, body.size() - 1));
  const auto key = [&](std::string_view name, bool first) {
    FUZZ_CHECK(first ? reader.take('{') : reader.take(','));
    // An empty optional never equals a string, so a failed parse fails here as well.
    FUZZ_CHECK(reader.string() == std::string(name));
    FUZZ_CHECK(reader.take(':'));
  };
  const auto text = [&](std::string_view name, bool first, const std::string& want) {
    key(name, first);
    FUZZ_CHECK(reader.string() == validUtf8(want));
  };
  const auto boolean = [&](std::string_view name, bool want) {
    key(name, false);
    FUZZ_CHECK(reader.takeWord(want ? "true" : "false"));
  };
  // All these calls advance the same reader, so their order is the required key order.
  text("now", true, status.Now);
  text("version", false, status.Version);
  boolean("configured", status.Configured);
  boolean("running", status.Running);
  text("pid", false, status.PID);
  text("detail", false, status.Detail);
  text("cloudflared_version", false, status.CloudflaredVersion);
  boolean("registered", status.Registered);
  text("metrics", false, status.Metrics);
  key("last_log", false);
  FUZZ_CHECK(reader.take('['));
  for (std::size_t i = 0; i < status.LastLog.size(); ++i) {
    // Commas stand only between elements; an empty log must read as [].
    if (i > 0) FUZZ_CHECK(reader.take(','));
    FUZZ_CHECK(reader.string() == validUtf8(status.LastLog[i]));
  }
  FUZZ_CHECK(reader.take(']'));
  FUZZ_CHECK(reader.take('}'));
  FUZZ_CHECK(reader.atEnd());
}

// Output is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
std::string htmlUnescape(std::string_view html) {
  constexpr std::pair<std::string_view, char> kEntities[] = {{"&amp;", '&'},  {"&#34;", '"'},
                                                             {"&#39;", '\''}, {"&#43;", '+'},
                                                             {"&lt;", '<'},   {"&gt;", '>'}};
  std::string out;
  for (std::size_t at = 0; at < html.size();) {
    if (html[at] != '&') {
      out += html[at++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (html.substr(at, entity.size()) == entity) {
        out += c;
        at += entity.size();
        known = true;
        break;
      }
    }
    // A bare & or any other entity ends up here. `at` has not moved in that case, so going on
    // would loop forever.
    FUZZ_CHECK(known);
  }
  return out;
}

void checkHtml(std::string_view text) {
  std::string out;
  cfs::appendHtmlEscapedWithin(out, text, 0, std::string::npos);
  // The explicit length is needed because the set starts with a NUL, which would otherwise end it
  // at once. The seventh special byte, &, is left to htmlUnescape, since entities contain it.
  FUZZ_CHECK(out.find_first_of(std::string_view("\0\"'+<>", 6)) == std::string::npos);
  std::string want;
  for (const char c : text) {
    if (c == '\0') {
      // Only NUL is replaced; unlike in JSON, invalid UTF-8 is expected back unchanged.
      want += kReplacement;
    } else {
      want += c;
    }
  }
  FUZZ_CHECK(htmlUnescape(out) == want);
}

/// Counts of the bytes that make markup; the texts of a status may not add any.
std::size_t markupBytes(const std::string& page) {
  std::size_t count = 0;
  for (const char c : page) count += (c == '<' || c == '>' || c == '"' || c == '\'') ? 1 : 0;
  return count;
}

// Renders the status twice, the second time with the listed texts emptied, so the template's own
// markup cancels out. The other fields are equal in both pages.
void checkPage(const cfs::Status& status) {
  const std::string page = cfs::testing::pageText(status);
  cfs::Status plain = status;
  plain.PID = plain.Detail = plain.Metrics = plain.Version = "";
  plain.LastLog = {};
  // Keeps the number of log lines, so any markup the page writes per line is counted equally on
  // both sides.
  for (std::size_t i = 0; i < status.LastLog.size(); ++i) plain.LastLog.push_back("");
  const std::string template_ = cfs::testing::pageText(plain);
  FUZZ_CHECK(markupBytes(page) == markupBytes(template_));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view whole(reinterpret_cast<const char*>(data), size);
  checkJsonString(whole);
  checkHtml(whole);

  // Reads the same bytes a second time, now cut into fields. The order of the Consume calls
  // decides which bytes land in which field, so changing it changes what a saved input means.
  FuzzedDataProvider provider(data, size);
  cfs::Status status;
  status.Configured = provider.ConsumeBool();
  status.Running = provider.ConsumeBool();
  status.Registered = provider.ConsumeBool();
  status.Now = provider.ConsumeRandomLengthString(32);
  status.Version = provider.ConsumeRandomLengthString(64);
  status.PID = provider.ConsumeRandomLengthString(16);
  status.Detail = provider.ConsumeRandomLengthString(32);
  status.CloudflaredVersion = provider.ConsumeRandomLengthString(64);
  status.Metrics = provider.ConsumeRandomLengthString(32);
  // Whatever input is left becomes log lines, at most 64; with nothing left the log stays empty.
  while (provider.remaining_bytes() > 0 && status.LastLog.size() < 64) {
    status.LastLog.push_back(provider.ConsumeRandomLengthString(256));
  }
  checkJsonObject(status);
  checkPage(status);
  return 0;
}
