#include "server/connection.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "http/limits.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "server/serving_threads.hpp"
#include "server/waiting_connections.hpp"
#include "support/wait_until.hpp"

namespace cfs::server {
namespace {

using asio::ip::tcp;

/// Longest any one step of the client may wait for the server.
constexpr std::chrono::seconds kPatience{10};

/// Stands for the Date value of a reply, which tells the time of sending.
constexpr std::string_view kDateMark = "<date>";

/// `wire` with the value of each Date field that has the shape of an IMF-fixdate replaced by
/// kDateMark; any other value stays, so that a comparison shows it.
std::string withDatesMarked(std::string wire) {
  constexpr std::string_view kField = "\r\nDate: ";
  constexpr std::size_t kFixdateBytes = 29;
  for (std::size_t at = wire.find(kField); at != std::string::npos; at = wire.find(kField, at)) {
    at += kField.size();
    const std::string_view value = std::string_view(wire).substr(at, kFixdateBytes);
    if (value.size() == kFixdateBytes && value.ends_with(" GMT") &&
        wire.compare(at + kFixdateBytes, 2, "\r\n") == 0) {
      wire.replace(at, kFixdateBytes, kDateMark);
    }
  }
  return wire;
}

/// A body of `batches` fills of as much as the connection asks for each time, made only as it
/// is asked for; counts the fills, and tells when the connection has let go of it.
class LongBody : public http::BodySource {
 public:
  struct Trace {
    std::atomic<int> fills{0};
    std::atomic<bool> released{false};
  };
  LongBody(Trace& trace, int batches) : trace_(trace), left_(batches) {}
  ~LongBody() override { trace_.released = true; }

  bool fill(std::string& out, std::size_t limit) override {
    if (left_ == 0) return false;
    --left_;
    ++trace_.fills;
    out.append(limit - std::min(limit, out.size()), 'x');
    return left_ > 0;
  }

 private:
  Trace& trace_;
  int left_;
};

/// Batches of the long body: far more than loopback's socket buffers take, so that it cannot
/// all have been made once the client leaves.
constexpr int kLongBodyBatches = 4096;

bool readsNoFiles(const http::Request& /*request*/) noexcept {
  return false;
}

/// Routes whose handlers run at once: "/long" answers with a LongBody traced in `trace`, any
/// other path with that path.
http::Router testRouter(LongBody::Trace& trace) {
  http::Router router;
  router.add(
      "/",
      [](http::Response& response, const http::Request& request) { response.write(request.path); },
      readsNoFiles);
  router.add(
      "/long",
      [&trace](http::Response& response, const http::Request&) {
        response.setSource(std::make_unique<LongBody>(trace, kLongBodyBatches));
      },
      readsNoFiles);
  return router;
}

/// One client connection over loopback, served by serveConnection on an event loop that a
/// thread of the test runs as the server's main thread does. The loop ends as it runs out of
/// work, which is when the connection has ended. The client's end is a plain descriptor whose
/// every wait is bounded.
class ServedConnection {
 public:
  explicit ServedConnection(const http::Router& router) {
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(client_, 0);
    const timeval patience{static_cast<time_t>(kPatience.count()), 0};
    ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    ::setsockopt(client_, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
    const tcp::endpoint server = acceptor_.local_endpoint();
    EXPECT_EQ(::connect(client_, server.data(), server.size()), 0);
    // Connected on loopback, the client is already waiting to be accepted; a failure above
    // leaves nothing to accept, and the loop ends at once.
    acceptor_.non_blocking(true);
    tcp::socket accepted(io_);
    std::error_code error;
    acceptor_.accept(accepted, error);
    EXPECT_FALSE(error) << error.message();
    if (!error) serveConnection(std::move(accepted), "127.0.0.1:1", router, threads_, waiting_);
    runner_ = std::thread([this] {
      threads_.run();
      loopEnded_ = true;
    });
  }
  ServedConnection(const ServedConnection&) = delete;
  ServedConnection& operator=(const ServedConnection&) = delete;

  ~ServedConnection() {
    if (client_ >= 0) ::close(client_);
    // A connection that does not end after its client left is a failure, not a hang.
    if (!loopHasEnded()) {
      ADD_FAILURE() << "the connection outlived its client";
      io_.stop();
    }
    runner_.join();
  }

  /// True once the connection has ended and the loop has nothing left to run.
  bool loopHasEnded() {
    return cfs::testing::waitUntil([this] { return loopEnded_.load(); }, kPatience);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        ADD_FAILURE() << "send failed: errno " << errno;
        return;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }

  /// Ends the client's stream; it still reads.
  void endStream() { EXPECT_EQ(::shutdown(client_, SHUT_WR), 0); }

  /// Everything the server sends until it ends the stream; a failure when it does not end it
  /// in time.
  std::string readToEnd() {
    std::string bytes;
    char block[4096];
    for (;;) {
      const ssize_t count = ::recv(client_, block, sizeof block, 0);
      if (count == 0) return bytes;
      if (count < 0) {
        ADD_FAILURE() << "no end of stream, errno " << errno << ", after:\n" << bytes;
        return bytes;
      }
      bytes.append(block, static_cast<std::size_t>(count));
    }
  }

  /// At least `count` bytes of what the server sends, as they come.
  std::string readAtLeast(std::size_t count) {
    std::string bytes;
    char block[4096];
    while (bytes.size() < count) {
      const ssize_t got = ::recv(client_, block, sizeof block, 0);
      if (got <= 0) {
        ADD_FAILURE() << "the reply stopped after " << bytes.size() << " bytes";
        break;
      }
      bytes.append(block, static_cast<std::size_t>(got));
    }
    return bytes;
  }

  /// Leaves with the reply unread: the kernel resets the connection.
  void leave() {
    ::close(client_);
    client_ = -1;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_{io_, {asio::ip::address_v4::loopback(), 0}};
  ServingThreads threads_{io_};
  WaitingConnections waiting_;
  int client_ = -1;
  std::atomic<bool> loopEnded_{false};
  std::thread runner_;
};

/// What a client sends on one connection, and everything it gets back before the connection
/// ends, Date values marked.
struct Exchange {
  std::string_view name;
  std::string_view sent;
  /// The client ends its stream after sending; otherwise only the server can end the
  /// connection.
  bool clientEnds;
  std::string_view received;
};

constexpr Exchange kExchanges[] = {
    {"a pipelined pair is answered in order",
     "GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n", true,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n\r\n/one"
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n\r\n/two"},
    {"a refused head gets its reply, then the connection closes unread",
     "GET /one HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n",
     false,
     "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; "
     "charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request: invalid header name"},
    // The body is itself a request: read as one, it would get an answer of its own.
    {"a request body is skipped, and the next request answered",
     "POST /one HTTP/1.1\r\nHost: x\r\nContent-Length: 36\r\n\r\n"
     "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
     "GET /two HTTP/1.1\r\nHost: x\r\n\r\n",
     true,
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n\r\n/one"
     "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 4\r\n"
     "Content-Type: text/plain; charset=utf-8\r\n\r\n/two"},
};

TEST(Connection, AnswersOnTheWire) {
  LongBody::Trace unused;
  const http::Router router = testRouter(unused);
  for (const Exchange& exchange : kExchanges) {
    SCOPED_TRACE(exchange.name);
    ServedConnection connection(router);
    connection.send(exchange.sent);
    if (exchange.clientEnds) connection.endStream();
    // The server has ended its stream by then; the connection itself ends once the client
    // has left too, which the connection's end checks.
    EXPECT_EQ(withDatesMarked(connection.readToEnd()), exchange.received);
  }
}

TEST(Connection, EndsCleanlyWhenTheClientLeavesMidReply) {
  LongBody::Trace trace;
  const http::Router router = testRouter(trace);
  ServedConnection connection(router);
  connection.send("GET /long HTTP/1.1\r\nHost: x\r\n\r\n");
  // Beyond the head and the first batches: the reply is well under way.
  const std::string part = connection.readAtLeast(3 * http::kSendBatchBytes);
  EXPECT_TRUE(part.starts_with("HTTP/1.1 200 OK\r\n")) << part.substr(0, 200);
  connection.leave();
  // The connection's coroutine has ended and given its reply back, the loop ran out of work,
  // and the process goes on.
  EXPECT_TRUE(connection.loopHasEnded());
  EXPECT_TRUE(trace.released.load());
  EXPECT_GT(trace.fills.load(), 3);
  EXPECT_LT(trace.fills.load(), kLongBodyBatches);
}

}  // namespace
}  // namespace cfs::server
