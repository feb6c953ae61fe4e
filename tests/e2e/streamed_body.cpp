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

std::string differenceFromChunkedReply(Connection& connection, std::string_view expected) {
  ByteStream stream(connection.fd());
  const std::optional<std::string> statusLine = stream.line();
  if (statusLine != "HTTP/1.1 200 OK") return "status line " + statusLine.value_or("missing");
  bool chunked = false;
  for (;;) {
    const std::optional<std::string> field = stream.line();
    if (!field) return "the head ends early";
    if (field->empty()) break;
    chunked = chunked || *field == "Transfer-Encoding: chunked";
  }
  if (!chunked) return "no chunked coding";
  std::size_t at = 0;  // where in `expected` the next chunk's data belongs
  for (;;) {
    const std::optional<std::string> sizeLine = stream.line();
    if (!sizeLine || sizeLine->empty()) return "no chunk size after " + std::to_string(at);
    const std::size_t size = std::stoul(*sizeLine, nullptr, 16);
    if (size == 0) break;
    for (std::size_t left = size; left > 0;) {
      const std::string_view data = stream.take(left);
      if (data.empty()) return "the body ends after " + std::to_string(at) + " bytes";
      if (expected.substr(at, data.size()) != data) {
        return "the body differs within bytes " + std::to_string(at) + " to " +
               std::to_string(at + data.size());
      }
      at += data.size();
      left -= data.size();
    }
    if (stream.line() != "") return "no line end after the chunk ending at " + std::to_string(at);
  }
  if (stream.line() != "") return "no empty line after the last chunk";
  if (at != expected.size()) return "a body of " + std::to_string(at) + " bytes";
  return "";
}

}  // namespace e2e
