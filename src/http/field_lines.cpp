#include "http/field_lines.hpp"

#include "common/ascii.hpp"
#include "common/byte_set.hpp"
#include "common/decimal.hpp"
#include "http/chars.hpp"

namespace cfs::http {

namespace {

FieldKind kindOf(const ShortTrimmedValue& name) noexcept {
  if (name.equalsIgnoreCase("Host")) return FieldKind::Host;
  if (name.equalsIgnoreCase("Content-Length")) return FieldKind::ContentLength;
  if (name.equalsIgnoreCase("Transfer-Encoding")) return FieldKind::TransferEncoding;
  if (name.equalsIgnoreCase("Connection")) return FieldKind::Connection;
  if (name.equalsIgnoreCase("Expect")) return FieldKind::Expect;
  return FieldKind::Other;
}

/// One item of a Connection list has ended (at a comma or with the line).
void endListItem(FieldLine& line) noexcept {
  line.listsClose = line.listsClose || line.word.equalsIgnoreCase("close");
  line.listsKeepAlive = line.listsKeepAlive || line.word.equalsIgnoreCase("keep-alive");
  line.word = {};
}

void lengthByte(FieldLine& line, char c) noexcept {
  line.fingerprint.add(c);
  if (isBlank(c)) {
    line.lengthBlankAfter = line.lengthStarted;
    return;
  }
  line.lengthStarted = true;
  if (!line.length) return;
  if (line.lengthBlankAfter || !isDigit(c)) {
    line.length.reset();
    return;
  }
  line.length = appendDigit(*line.length, c, kMaxLength);
}

void hostByte(FieldLine& line, char c) noexcept {
  if (isBlank(c)) {
    line.hostBlankAfter = line.hostStarted;
    return;
  }
  if (line.hostBlankAfter || !holds(kHostChar, c)) line.hostValid = false;
  line.hostStarted = true;
}

void valueByte(FieldLine& line, char c) noexcept {
  if (!holds(kFieldValueChar, c)) line.valueIsValid = false;
  switch (line.kind) {
    case FieldKind::Other:
      return;
    case FieldKind::Host:
      return hostByte(line, c);
    case FieldKind::ContentLength:
      return lengthByte(line, c);
    case FieldKind::TransferEncoding:
    case FieldKind::Expect:
      return line.word.add(c);
    case FieldKind::Connection:
      if (c == ',') return endListItem(line);
      return line.word.add(c);
  }
}

/// A byte of a line other than its line end.
void lineByte(FieldLine& line, const FieldFacts& facts, char c) noexcept {
  if (line.part == FieldLine::Part::Start) {
    line.part = FieldLine::Part::Name;
    line.blankFirst = isBlank(c);
    // An empty name is no token.
    if (c == ':') line.nameIsToken = false;
  }
  // After a broken line only whether a line is empty matters.
  if (facts.brokenLine) return;
  if (line.part == FieldLine::Part::Value) return valueByte(line, c);
  if (c == ':') {
    line.kind = line.nameIsToken ? kindOf(line.name) : FieldKind::Other;
    line.part = FieldLine::Part::Value;
    return;
  }
  line.nameIsToken = line.nameIsToken && holds(kTokenChar, c);
  line.name.add(c);
}

/// Counts the line that has just ended into `facts`.
void countLine(FieldLine& line, FieldFacts& facts) noexcept {
  ++facts.lines;
  if (facts.textFault == RequestError::None) {
    if (!line.nameIsToken) {
      facts.textFault = RequestError::InvalidHeaderName;
    } else if (!line.valueIsValid) {
      facts.textFault = RequestError::InvalidHeaderValue;
    }
  }
  switch (line.kind) {
    case FieldKind::Other:
      break;
    case FieldKind::Host:
      if (facts.hosts++ == 0) facts.firstHostValid = line.hostValid;
      break;
    case FieldKind::ContentLength: {
      const std::optional<std::uint64_t> length =
          line.lengthStarted ? line.length : std::optional<std::uint64_t>();
      if (facts.lengths++ == 0) {
        facts.firstLength = line.fingerprint;
        facts.firstLengthValue = length;
      } else if (!(line.fingerprint == facts.firstLength)) {
        facts.lengthsDiffer = true;
      }
      break;
    }
    case FieldKind::TransferEncoding:
      if (facts.codings++ == 0) facts.firstCodingIsChunked = line.word.equalsIgnoreCase("chunked");
      break;
    case FieldKind::Connection:
      endListItem(line);
      facts.connectionClose = facts.connectionClose || line.listsClose;
      facts.connectionKeepAlive = facts.connectionKeepAlive || line.listsKeepAlive;
      break;
    case FieldKind::Expect:
      if (!facts.expectSeen) {
        facts.expectSeen = true;
        facts.firstExpectIsContinue = line.word.equalsIgnoreCase("100-continue");
      }
      break;
  }
}

/// The line's LF has come: true when it was the empty line that ends the head.
bool endLine(FieldLine& line, FieldFacts& facts) noexcept {
  if (line.part == FieldLine::Part::Start) return true;
  if (!facts.brokenLine) {
    // field-line = field-name ":" OWS field-value OWS (RFC 9112 5). Obsolete line folding is
    // refused (RFC 9112 5.2); so is white space before the first field.
    if (line.blankFirst || line.part == FieldLine::Part::Name) {
      facts.brokenLine = true;
    } else {
      countLine(line, facts);
    }
  }
  line = FieldLine{};
  return false;
}

}  // namespace

FieldBytesRead readFieldBytes(std::string_view bytes, FieldLine& line, FieldFacts& facts) noexcept {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const char c = bytes[at++];
    if (line.crPending) {
      // A CR ends the line only right before its LF (RFC 9112 2.2); anywhere else it is a byte
      // of the line, and one that no name or value may hold.
      line.crPending = false;
      if (c != '\n') lineByte(line, facts, '\r');
    }
    if (c == '\n') {
      if (endLine(line, facts)) return {at, true};
      continue;
    }
    if (c == '\r') {
      line.crPending = true;
      continue;
    }
    lineByte(line, facts, c);
    // The valid bytes of most values change nothing (CR and LF, which end lines, are not
    // valid): skipped in a run.
    if (line.part == FieldLine::Part::Value && line.kind == FieldKind::Other) {
      while (at < bytes.size() && holds(kFieldValueChar, bytes[at])) ++at;
    }
  }
  return {at, false};
}

}  // namespace cfs::http
