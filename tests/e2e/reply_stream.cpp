/*
 * Judges a received stream against the requests that caused it, front to back. A fresh reader
 * takes the bytes left for each expectation; a whole reply moves the position on by its size,
 * while a fault or an unfinished reply ends the walk. Within one reply the checks go from version
 * and framing through status and Date to the body, and the first failure is the one reported. No
 * state outlasts a call, so a growing stream is judged again from its start.
 */
#include "reply_stream.hpp"

#include <algorithm>
#include <cctype>
#include <regex>
#include <utility>

#include "support/response_reader.hpp"

namespace e2e {

namespace {

using cfs::testing::ResponseReader;
using cfs::testing::shownBytes;

constexpr std::string_view kVersion = "HTTP/1.1 ";

std::string lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for negative values, which a plain char may hold, hence the cast.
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

/// What the fields of a whole head say beyond the framing, or the fault among them.
struct Head {
  bool closes = false;
  bool dated = false;
  std::string fault;
};

Head headOf(const ResponseReader& reader) {
  Head head;
  for (const auto& [name, value] : reader.fields()) {
    const std::string key = lower(name);
    if (key == "connection") {
      head.closes = lower(value) == "close";
    } else if (key == "date") {
      // A second Date field is a fault even when it is well formed.
      if (head.dated || !isHttpDate(value)) head.fault = "Date " + shownBytes(value);
      head.dated = true;
    }
    if (!head.fault.empty()) break;
  }
  return head;
}

/// Reads the reply to `want` at the start of `in`.
Parsed readReply(std::string_view in, const Expectation& want, bool ended) {
  ResponseReader reader(want.head);
  const std::size_t size = reader.feed(in);
  // A body without length or chunks ends where the connection does, so the reader must hear of the
  // end before it is asked whether the reply is done.
  if (ended) reader.end();
  // Only this version: as much of it as the status line holds so far.
  const std::string statusLine = reader.statusLine();
  const std::size_t versionBytes = std::min(statusLine.size(), kVersion.size());
  // "HTT" passes on its three bytes and an empty line on none, while "HTTP/1.0" fails at its last
  // digit.
  if (statusLine.compare(0, versionBytes, kVersion, 0, versionBytes) != 0) {
    return fault("status line " + shownBytes(statusLine));
  }
  if (reader.failed()) return fault(reader.fault());
  if (!reader.headRead()) return partial();
  if (reader.status() != want.status) return fault("status " + std::to_string(reader.status()));
  const Head head = headOf(reader);
  if (!head.fault.empty()) return fault(head.fault);
  if (head.dated != want.dated) return fault(head.dated ? "a Date field" : "no Date field");
  const ResponseReader::Framing framing = reader.framing();
  if (want.head && framing == ResponseReader::Framing::Chunked) {
    return fault("chunked coding in a reply to HEAD");
  }
  // A body that runs until the close needs a reply that announces the close; a reply to HEAD has
  // no body to delimit.
  if (!want.head && framing == ResponseReader::Framing::UntilClose && !head.closes) {
    return fault("no framing on a connection that stays open");
  }
  const bool whole = reader.done();
  // The body so far is tested too, so a wrong beginning is reported without waiting for the rest.
  // bodyFits must be set: calling an empty std::function throws.
  if (!want.bodyFits(reader.body, whole)) {
    return fault((whole ? "body " : "body so far ") + shownBytes(reader.body));
  }
  if (!whole) return partial();
  return {Parsed::Step::Whole, size, head.closes, ""};
}

}  // namespace

StreamReport judgeReplies(std::string_view stream, const std::vector<Expectation>& asked,
                          bool ended) {
  StreamReport report;
  std::size_t at = 0;
  // A stream that runs out early is no fault, so callers compare `whole` with the number of
  // requests.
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
          report.fault = "bytes after a reply that closes: " + shownBytes(stream.substr(at));
          return report;
        }
        break;
    }
  }
  if (at < stream.size())
    report.fault = "bytes after the last reply: " + shownBytes(stream.substr(at));
  return report;
}

std::function<bool(std::string_view, bool)> exactly(std::string body) {
  return [body = std::move(body)](std::string_view got, bool whole) {
    // For "abc", an unfinished "ab" or "" fits and "abd" does not; a whole body must be equal.
    return whole ? got == body : std::string_view(body).starts_with(got);
  };
}

}  // namespace e2e
