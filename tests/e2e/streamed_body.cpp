/*
 * Compares a chunked reply with the expected body piece by piece, as the reader's callback hands
 * the pieces over, so the body is never collected. The first fault found goes into the reply's
 * difference, and an empty difference is what lets the comparison go on. Faults in the framing are
 * looked for only after reading ends, and the shorter check turns the outcome into one text.
 */
#include "streamed_body.hpp"

#include <algorithm>
#include <cstddef>

namespace e2e {

namespace {

using cfs::testing::ResponseReader;

/// What is wrong with the head that `reader` has read, for a long reply; empty when nothing.
std::string headDifference(const ResponseReader& reader) {
  if (!reader.headRead()) {
    if (reader.part() == ResponseReader::Part::StatusLine) return "status line missing";
    return "the head ends early";
  }
  if (reader.statusLine() != "HTTP/1.1 200 OK") return "status line " + reader.statusLine();
  if (reader.framing() != ResponseReader::Framing::Chunked) return "no chunked coding";
  return "";
}

}  // namespace

ChunkedReply readChunkedReply(Connection& connection, std::string_view expected,
                              std::size_t pauseAfter, const std::function<void()>& atPause) {
  ChunkedReply reply;
  ResponseReader reader;
  bool headChecked = false;
  bool paused = false;
  std::size_t& at = reply.bodyBytes;  // where in `expected` the next data belong
  reader.onBody = [&](std::string_view data) {
    if (!headChecked) {
      headChecked = true;
      reply.difference = headDifference(reader);
    }
    while (reply.difference.empty() && !data.empty()) {
      if (!paused && at >= pauseAfter) {
        paused = true;
        atPause();
      }
      // Until the pause, a piece is cut at the pause point: with pauseAfter 10, 8 bytes matched
      // and 5 arriving, 2 are compared, then atPause runs, then the other 3.
      const std::size_t count = paused ? data.size() : std::min(data.size(), pauseAfter - at);
      // Only matched bytes advance the offset, so it never passes the end of the expected text,
      // where substr would throw. A body that runs too long meets a shorter substr and differs.
      if (expected.substr(at, count) != data.substr(0, count)) {
        reply.difference = "the body differs within bytes " + std::to_string(at) + " to " +
                           std::to_string(at + count);
        return;
      }
      at += count;
      data.remove_prefix(count);
    }
  };
  connection.readInto(reader, nullptr, [&] { return reply.difference.empty(); });
  if (!reply.difference.empty()) return reply;
  // Needed for a reply that brought no body data, since the callback then never checked the head.
  reply.difference = headDifference(reader);
  if (!reply.difference.empty()) return reply;
  if (reader.failed()) {
    reply.difference = reader.fault() + " after " + std::to_string(at) + " body bytes";
  } else if (reader.part() == ResponseReader::Part::ChunkEnd) {
    reply.difference = "no line end after the chunk ending at " + std::to_string(at);
  } else if (reader.part() == ResponseReader::Part::LastLine) {
    reply.difference = "no empty line after the last chunk";
  }
  // Else the connection ended between chunks or inside one, or the last chunk came.
  reply.lastChunk = reader.done();
  return reply;
}

std::string differenceFromChunkedReply(Connection& connection, std::string_view expected) {
  // Matched bytes cannot exceed the expected size, so a pause one byte beyond it never comes.
  const ChunkedReply reply = readChunkedReply(connection, expected, expected.size() + 1, [] {});
  if (!reply.difference.empty()) return reply.difference;
  if (!reply.lastChunk) return "the body ends after " + std::to_string(reply.bodyBytes) + " bytes";
  // Only a body that is too short gets here.
  if (reply.bodyBytes != expected.size()) {
    return "a body of " + std::to_string(reply.bodyBytes) + " bytes";
  }
  return "";
}

}  // namespace e2e
