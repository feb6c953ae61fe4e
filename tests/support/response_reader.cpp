/*
 * Parses one HTTP/1 response strictly, in whatever pieces it arrives. feed() passes body data on
 * in bulk and gathers everything else in line_, which lineFits() checks after each byte, so a
 * malformed line is refused at its first wrong byte. When a line ends, endLine() interprets it and
 * moves step_ on; endHead() then chooses how the body is delimited. The first fault stops the
 * reading.
 */
#include "support/response_reader.hpp"

#include <algorithm>
#include <cctype>

namespace cfs::testing {

namespace {

/// Hex digits of a chunk size that fit 64 bits.
constexpr std::size_t kMaxChunkSizeDigits = 16;
/// Decimal digits of a Content-Length that fit 64 bits whatever they are.
constexpr std::size_t kMaxLengthDigits = 18;

// The cast matters: the ctype functions are undefined for negative char values other than EOF.
bool isDigit(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

bool isHexDigit(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// tchar of RFC 9110 section 5.6.2.
bool isTokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// field-vchar, obs-text, SP and HTAB (RFC 9110 section 5.5).
bool isFieldChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// Quotes at most 80 bytes for a fault message, each unprintable one as hex, so a CR shows as \x0d;
// dots after the closing quote mark a cut.
std::string shownBytes(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      constexpr char kDigits[] = "0123456789abcdef";
      out += {'\\', 'x', kDigits[u >> 4], kDigits[u & 15]};
    }
  }
  out += bytes.size() > 80 ? "\"..." : "\"";
  return out;
}

namespace {

/// Whether `line` is "HTTP/1.1 DDD reason" or "HTTP/1.0 DDD reason", or when `complete` is
/// false, the beginning of one.
bool statusLineFits(std::string_view line, bool complete) {
  // The x is a placeholder: index 7 is tested first and takes 0 or 1. The status digits are at 9
  // to 11 and a space at 12, so a complete line has at least 13 bytes; "HTTP/1.1 200 " fits with
  // its empty reason.
  constexpr std::string_view kVersion = "HTTP/1.x ";
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool fits = i == 7                     ? c == '0' || c == '1'
                      : i < kVersion.size()      ? c == kVersion[i]
                      : i < kVersion.size() + 3  ? isDigit(c)
                      : i == kVersion.size() + 3 ? c == ' '
                                                 : isFieldChar(c) && c != '\t';
    if (!fits) return false;
  }
  return !complete || line.size() >= kVersion.size() + 4;
}

/// Whether `line` is "name:value", or when `complete` is false, the beginning of one.
bool fieldLineFits(std::string_view line, bool complete) {
  // Without a colon the whole line counts as the name. A leading space is no token character, so
  // folded lines are refused.
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  if (colon == std::string_view::npos) return !complete;
  const std::string_view value = line.substr(colon + 1);
  return !name.empty() && std::all_of(value.begin(), value.end(), isFieldChar);
}

// Chunk extensions are refused, since ';' is no hex digit. The digit limit keeps the later
// conversion within 64 bits.
bool chunkSizeFits(std::string_view line, bool complete) {
  return (!complete || !line.empty()) && line.size() <= kMaxChunkSizeDigits &&
         std::all_of(line.begin(), line.end(), isHexDigit);
}

}  // namespace

ResponseReader::ResponseReader(bool toHead) : toHead_(toHead) {}

// Starts behind the head, for input that begins with a chunk size. The framing must be set too, as
// it sends feed() to ChunkEnd after the data.
ResponseReader ResponseReader::chunkedBody() {
  ResponseReader reader;
  reader.step_ = Part::ChunkSize;
  reader.framing_ = Framing::Chunked;
  return reader;
}

// Before the line has ended this is what arrived so far, less a CR that may be half of the line
// ending.
std::string ResponseReader::statusLine() const {
  if (step_ != Part::StatusLine) return statusLine_;
  return line_.ends_with('\r') ? line_.substr(0, line_.size() - 1) : line_;
}

// Names match in any case; of repeated fields the first one received wins.
std::optional<std::string> ResponseReader::field(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : fields_) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

std::size_t ResponseReader::feed(std::string_view bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && !done() && !failed()) {
    if (step_ == Part::Data) {
      const std::string_view rest = bytes.substr(taken);
      // The minimum is taken in 64 bits before narrowing, and stops at the end of the body or
      // chunk so that the bytes behind it are left for the next step.
      const std::size_t count =
          framing_ == Framing::UntilClose
              ? rest.size()
              : static_cast<std::size_t>(std::min<std::uint64_t>(left_, rest.size()));
      deliver(rest.substr(0, count));
      taken += count;
      if (framing_ == Framing::UntilClose) continue;
      left_ -= count;
      if (left_ == 0) step_ = framing_ == Framing::Chunked ? Part::ChunkEnd : Part::Done;
      continue;
    }
    // Lines are read a byte at a time: they are short, and where one ends is where the next
    // step begins.
    if (!headRead()) ++headBytes_;
    line_ += bytes[taken++];
    // Only CR LF ends a line. A bare LF stays in line_ and fits no kind of line, so it is refused.
    if (line_.ends_with("\r\n")) {
      line_.resize(line_.size() - 2);
      // The count returned on a fault includes the byte that caused it.
      if (!lineFits(true)) return taken;
      endLine();
    } else if (!lineFits(false)) {
      return taken;
    }
  }
  return taken;
}

// The peer closed the connection. This completes only a body without a declared length; in any
// other step nothing changes, so a response cut short is not taken for a whole one.
void ResponseReader::end() {
  if (step_ == Part::Data && framing_ == Framing::UntilClose) step_ = Part::Done;
}

bool ResponseReader::lineFits(bool complete) {
  std::string_view line = line_;
  // A CR at the end may be the first half of CR LF, so it is not judged until the next byte comes.
  if (!complete && line.ends_with('\r')) line.remove_suffix(1);
  bool fits = true;
  const char* what = "";
  switch (step_) {
    case Part::StatusLine:
      fits = statusLineFits(line, complete);
      what = "status line ";
      break;
    case Part::Field:
      // The empty line that ends the head has no colon, so fieldLineFits() would refuse it once
      // complete.
      fits = (complete && line.empty()) || fieldLineFits(line, complete);
      what = "field line ";
      break;
    case Part::ChunkSize:
      fits = chunkSizeFits(line, complete);
      what = "chunk size line ";
      break;
    case Part::ChunkEnd:
    case Part::LastLine:
      // Nothing but CR LF may follow chunk data or the last chunk, so trailer fields are refused.
      fits = line.empty();
      what = step_ == Part::ChunkEnd ? "after chunk data " : "after the last chunk ";
      break;
    case Part::Data:
    case Part::Done:
      break;
  }
  if (!fits) fail(what + shownBytes(line));
  return fits;
}

// Relies on lineFits(true) having passed: the status digits and the colon are there, and the
// number conversions cannot throw. The swap leaves line_ empty for the next line.
void ResponseReader::endLine() {
  std::string line;
  line.swap(line_);
  switch (step_) {
    case Part::StatusLine:
      statusLine_ = line;
      status_ = std::stoi(line.substr(9, 3));
      step_ = Part::Field;
      return;
    case Part::Field: {
      if (line.empty()) return endHead();
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      const std::string value(trimmed(std::string_view(line).substr(colon + 1)));
      const std::string key = lower(name);
      if (key == "content-length") {
        // A second Content-Length is refused even when it repeats the same value. The checks for
        // emptiness, length and digits come before stoull, which would throw on some of these.
        if (framing_ == Framing::Length || value.empty() || value.size() > kMaxLengthDigits ||
            !std::all_of(value.begin(), value.end(), isDigit)) {
          return fail("Content-Length " + shownBytes(value));
        }
        // Checked under both fields, so the conflict is found whichever comes first.
        if (framing_ == Framing::Chunked) return fail("both Content-Length and chunked coding");
        framing_ = Framing::Length;
        left_ = std::stoull(value);
      } else if (key == "transfer-encoding") {
        if (framing_ == Framing::Chunked || value != "chunked") {
          return fail("Transfer-Encoding " + shownBytes(value));
        }
        if (framing_ == Framing::Length) return fail("both Content-Length and chunked coding");
        framing_ = Framing::Chunked;
      }
      fields_.emplace_back(std::move(name), value);
      return;
    }
    case Part::ChunkSize:
      // Sizes are hexadecimal: "1a" announces 26 bytes. Zero marks the last chunk, which has no
      // data.
      left_ = std::stoull(line, nullptr, 16);
      step_ = left_ == 0 ? Part::LastLine : Part::Data;
      return;
    case Part::ChunkEnd:
      step_ = Part::ChunkSize;
      return;
    case Part::LastLine:
      step_ = Part::Done;
      return;
    case Part::Data:
    case Part::Done:
      return;
  }
}

void ResponseReader::endHead() {
  // These responses end with their head whatever length or coding it declares, so this test comes
  // before the framing. An interim 1xx response therefore finishes the reader too.
  const bool bodiless = toHead_ || status_ == 204 || status_ == 304 || status_ / 100 == 1;
  if (bodiless) {
    step_ = Part::Done;
  } else if (framing_ == Framing::Chunked) {
    step_ = Part::ChunkSize;
  } else if (framing_ == Framing::Length) {
    // An empty body must be done here: the Data step runs only when more bytes are given, and
    // those would belong to whatever follows.
    step_ = left_ == 0 ? Part::Done : Part::Data;
  } else {
    framing_ = Framing::UntilClose;
    step_ = Part::Data;
  }
}

void ResponseReader::deliver(std::string_view data) {
  // Counted either way; with onBody set, `body` stays empty, so large bodies need not be kept in
  // memory.
  bodyBytes_ += data.size();
  if (onBody) {
    onBody(data);
  } else {
    body.append(data);
  }
}

void ResponseReader::fail(std::string what) {
  fault_ = std::move(what);
}

}  // namespace cfs::testing
