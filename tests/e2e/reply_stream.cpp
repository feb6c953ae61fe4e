#include "reply_stream.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <regex>
#include <utility>

namespace e2e {

namespace {

constexpr std::string_view kVersion = "HTTP/1.1 ";
constexpr std::string_view kLineEnd = "\r\n";
/// Hex digits of a chunk size that fit 64 bits.
constexpr std::size_t kMaxChunkSizeDigits = 16;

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

bool isHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool isDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

/// IMF-fixdate, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
bool isHttpDate(const std::string& text) {
  static const std::regex date(
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
      R"(\d{4} \d\d:\d\d:\d\d GMT)");
  return std::regex_match(text, date);
}

/// `bytes` shown with its control characters escaped, at most 80 of them.
std::string shown(std::string_view bytes) {
  std::string out;
  for (const char c : bytes.substr(0, 80)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      out += c;
    } else {
      constexpr char kDigits[] = "0123456789abcdef";
      out += {'\\', 'x', kDigits[u >> 4], kDigits[u & 15]};
    }
  }
  return "\"" + out + (bytes.size() > 80 ? "\"..." : "\"");
}

/// Whether `line` (without CR LF) is "HTTP/1.1 DDD reason", or when `complete` is false, the
/// beginning of one.
bool statusLineFits(std::string_view line, bool complete) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    const bool fits = i < kVersion.size()        ? c == kVersion[i]
                      : i < kVersion.size() + 3  ? std::isdigit(static_cast<unsigned char>(c)) != 0
                      : i == kVersion.size() + 3 ? c == ' '
                                                 : isFieldChar(c) && c != '\t';
    if (!fits) return false;
  }
  return !complete || line.size() >= kVersion.size() + 4;
}

/// Whether `line` (without CR LF) is "name:value", or when `complete` is false, the beginning
/// of one.
bool fieldLineFits(std::string_view line, bool complete) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon);
  if (!std::all_of(name.begin(), name.end(), isTokenChar)) return false;
  if (colon == std::string_view::npos) return !complete;
  const std::string_view value = line.substr(colon + 1);
  return !name.empty() && std::all_of(value.begin(), value.end(), isFieldChar);
}

/// The last piece of a stream, without the CR that may begin its line end.
std::string_view withoutFinalCr(std::string_view rest) {
  if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
  return rest;
}

struct Parsed {
  enum class Step { Whole, Partial, Fault } step;
  std::size_t size = 0;  ///< bytes of a whole reply
  bool closes = false;   ///< a whole reply that ends the connection
  std::string fault;
};

Parsed fault(std::string what) {
  return {Parsed::Step::Fault, 0, false, std::move(what)};
}

Parsed partial() {
  return {Parsed::Step::Partial, 0, false, ""};
}

/// The head fields that frame a reply.
struct Head {
  int status = 0;
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool closes = false;
  bool dated = false;
};

/// Reads the head at the start of `in` into `head`; sets `at` past it. Returns nothing when
/// the head is whole.
std::optional<Parsed> readHead(std::string_view in, Head& head, std::size_t& at) {
  for (bool first = true;; first = false) {
    const std::size_t end = in.find(kLineEnd, at);
    if (end == std::string_view::npos) {
      const std::string_view rest = withoutFinalCr(in.substr(at));
      const bool fits = first ? statusLineFits(rest, false) : fieldLineFits(rest, false);
      return fits ? partial() : fault("head " + shown(rest));
    }
    const std::string_view line = in.substr(at, end - at);
    at = end + kLineEnd.size();
    if (first) {
      if (!statusLineFits(line, true)) return fault("status line " + shown(line));
      head.status = std::stoi(std::string(line.substr(kVersion.size(), 3)));
      continue;
    }
    if (line.empty()) return std::nullopt;
    if (!fieldLineFits(line, true)) return fault("field line " + shown(line));
    const std::size_t colon = line.find(':');
    const std::string name = lower(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (name == "content-length") {
      if (head.length || value.empty() || value.size() > 18 || !isDigits(value)) {
        return fault("Content-Length " + shown(value));
      }
      head.length = std::stoull(std::string(value));
    } else if (name == "transfer-encoding") {
      if (head.chunked || value != "chunked") return fault("Transfer-Encoding " + shown(value));
      head.chunked = true;
    } else if (name == "connection") {
      head.closes = lower(value) == "close";
    } else if (name == "date") {
      if (head.dated || !isHttpDate(std::string(value))) return fault("Date " + shown(value));
      head.dated = true;
    }
  }
}

/// Reads a chunked body from `at` into `body` (RFC 9112 section 7.1); the server sends no
/// chunk extensions and no trailer fields. Returns nothing when the body is whole.
std::optional<Parsed> readChunked(std::string_view in, std::size_t& at, std::string& body) {
  for (;;) {
    const std::size_t end = in.find(kLineEnd, at);
    if (end == std::string_view::npos) {
      const std::string_view rest = withoutFinalCr(in.substr(at));
      if (rest.size() <= kMaxChunkSizeDigits && isHex(rest)) return partial();
      return fault("chunk size " + shown(rest));
    }
    const std::string_view sizeText = in.substr(at, end - at);
    if (sizeText.empty() || sizeText.size() > kMaxChunkSizeDigits || !isHex(sizeText)) {
      return fault("chunk size line " + shown(sizeText));
    }
    const std::uint64_t size = std::stoull(std::string(sizeText), nullptr, 16);
    at = end + kLineEnd.size();
    if (size > in.size() - at) {
      body.append(in.substr(at));
      return partial();
    }
    body.append(in.substr(at, size));
    at += size;
    // The data's CR LF, or for the last chunk the empty line that ends the body.
    const std::string_view after = in.substr(at, kLineEnd.size());
    if (!kLineEnd.starts_with(after)) return fault("after chunk data " + shown(after));
    if (after.size() < kLineEnd.size()) return partial();
    at += kLineEnd.size();
    if (size == 0) return std::nullopt;
  }
}

/// Reads the reply to `want` at the start of `in`.
Parsed readReply(std::string_view in, const Expectation& want, bool ended) {
  Head head;
  std::size_t at = 0;
  if (auto stop = readHead(in, head, at)) return *stop;
  if (head.status != want.status) return fault("status " + std::to_string(head.status));
  if (head.dated != want.dated) return fault(head.dated ? "a Date field" : "no Date field");
  if (head.length && head.chunked) return fault("both Content-Length and chunked coding");

  std::string body;
  bool whole = true;
  if (want.head) {
    if (head.chunked) return fault("chunked coding in a reply to HEAD");
  } else if (head.chunked) {
    if (auto stop = readChunked(in, at, body)) {
      if (stop->step == Parsed::Step::Fault) return *stop;
      whole = false;
    }
  } else if (head.length) {
    const std::size_t have = in.size() - at;
    whole = have >= *head.length;
    body = in.substr(at, whole ? *head.length : have);
    at += body.size();
  } else if (head.closes) {
    // The body runs to the end of the connection.
    body = in.substr(at);
    at = in.size();
    whole = ended;
  } else {
    return fault("no framing on a connection that stays open");
  }
  if (!want.bodyFits(body, whole)) return fault((whole ? "body " : "body so far ") + shown(body));
  if (!whole) return partial();
  return {Parsed::Step::Whole, at, head.closes, ""};
}

}  // namespace

StreamReport judgeReplies(std::string_view stream, const std::vector<Expectation>& asked,
                          bool ended) {
  StreamReport report;
  std::size_t at = 0;
  for (std::size_t i = 0; i < asked.size() && at < stream.size(); ++i) {
    const Parsed reply = readReply(stream.substr(at), asked[i], ended);
    switch (reply.step) {
      case Parsed::Step::Fault:
        report.fault = "reply " + std::to_string(i + 1) + ": " + reply.fault;
        return report;
      case Parsed::Step::Partial:
        report.cut = ended;
        return report;
      case Parsed::Step::Whole:
        ++report.whole;
        at += reply.size;
        if (reply.closes && at < stream.size()) {
          report.fault = "bytes after a reply that closes: " + shown(stream.substr(at));
          return report;
        }
        break;
    }
  }
  if (at < stream.size()) report.fault = "bytes after the last reply: " + shown(stream.substr(at));
  return report;
}

std::function<bool(std::string_view, bool)> exactly(std::string body) {
  return [body = std::move(body)](std::string_view got, bool whole) {
    return whole ? got == body : std::string_view(body).starts_with(got);
  };
}

}  // namespace e2e
