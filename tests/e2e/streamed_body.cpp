#include "streamed_body.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <optional>

namespace e2e {

namespace {

constexpr int kWaitMs = 10000;

/// The bytes of one connection in order, one receive of them held at a time.
class ByteStream {
 public:
  explicit ByteStream(int fd) : fd_(fd) {}

  /// The next byte; nothing at the end of the stream or after a wait without one.
  std::optional<char> next() {
    if (begin_ == end_ && !fill()) return std::nullopt;
    return buffer_[begin_++];
  }

  /// The next bytes, at least one and at most `most`; empty at the end or after a wait.
  std::string_view take(std::size_t most) {
    if (begin_ == end_ && !fill()) return {};
    const std::size_t count = std::min(most, end_ - begin_);
    const std::string_view bytes(buffer_ + begin_, count);
    begin_ += count;
    return bytes;
  }

  /// The next line without its CR LF; nothing when the stream ends first.
  std::optional<std::string> line() {
    std::string text;
    while (!text.ends_with("\r\n")) {
      const std::optional<char> c = next();
      if (!c) return std::nullopt;
      text += *c;
    }
    text.resize(text.size() - 2);
    return text;
  }

 private:
  bool fill() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, kWaitMs) <= 0) return false;
    const ssize_t got = ::recv(fd_, buffer_, sizeof buffer_, 0);
    if (got <= 0) return false;
    begin_ = 0;
    end_ = static_cast<std::size_t>(got);
    return true;
  }

  int fd_;
  char buffer_[64 * 1024];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

ChunkedReply readChunkedReply(Connection& connection, std::string_view expected,
                              std::size_t pauseAfter, const std::function<void()>& atPause) {
  ChunkedReply reply;
  ByteStream stream(connection.fd());
  const std::optional<std::string> statusLine = stream.line();
  if (statusLine != "HTTP/1.1 200 OK") {
    reply.difference = "status line " + statusLine.value_or("missing");
    return reply;
  }
  bool chunked = false;
  for (;;) {
    const std::optional<std::string> field = stream.line();
    if (!field) {
      reply.difference = "the head ends early";
      return reply;
    }
    if (field->empty()) break;
    chunked = chunked || *field == "Transfer-Encoding: chunked";
  }
  if (!chunked) {
    reply.difference = "no chunked coding";
    return reply;
  }
  std::size_t& at = reply.bodyBytes;  // where in `expected` the next chunk's data belongs
  bool paused = false;
  for (;;) {
    const std::optional<std::string> sizeLine = stream.line();
    if (!sizeLine) return reply;  // the connection ended between chunks
    if (sizeLine->empty()) {
      reply.difference = "no chunk size after " + std::to_string(at);
      return reply;
    }
    const std::size_t size = std::stoul(*sizeLine, nullptr, 16);
    if (size == 0) break;
    for (std::size_t left = size; left > 0;) {
      if (!paused && at >= pauseAfter) {
        paused = true;
        atPause();
      }
      const std::string_view data = stream.take(paused ? left : std::min(left, pauseAfter - at));
      if (data.empty()) return reply;  // the connection ended inside a chunk
      if (expected.substr(at, data.size()) != data) {
        reply.difference = "the body differs within bytes " + std::to_string(at) + " to " +
                           std::to_string(at + data.size());
        return reply;
      }
      at += data.size();
      left -= data.size();
    }
    if (stream.line() != "") {
      reply.difference = "no line end after the chunk ending at " + std::to_string(at);
      return reply;
    }
  }
  if (stream.line() != "") {
    reply.difference = "no empty line after the last chunk";
    return reply;
  }
  reply.lastChunk = true;
  return reply;
}

std::string differenceFromChunkedReply(Connection& connection, std::string_view expected) {
  const ChunkedReply reply = readChunkedReply(connection, expected, expected.size() + 1, [] {});
  if (!reply.difference.empty()) return reply.difference;
  if (!reply.lastChunk) return "the body ends after " + std::to_string(reply.bodyBytes) + " bytes";
  if (reply.bodyBytes != expected.size()) {
    return "a body of " + std::to_string(reply.bodyBytes) + " bytes";
  }
  return "";
}

}  // namespace e2e
