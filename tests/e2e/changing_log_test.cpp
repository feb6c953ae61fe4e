// A run log that changes while a reply still reads it: appended to, renamed away, replaced, cut
// short or rewritten in place. A reply holds exactly the lines of its request's moment, or its
// transfer fails: the client never takes other bytes for a whole reply, and never a token.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "harness.hpp"
#include "package.hpp"
#include "streamed_body.hpp"

namespace {

using namespace std::chrono_literals;

/// 1,000 lines of 8 KiB, each naming its number: /logs?n=1000 sends 8 MiB, far more than the
/// socket buffers of a client that stopped reading hold.
std::string longLog(char fill) {
  std::string log;
  for (int i = 0; i < 1000; ++i) {
    char head[32];
    std::snprintf(head, sizeof head, "line %04d ", i);
    std::string line = head;
    line.resize(8191, fill);
    log += line + "\n";
  }
  return log;
}

void writeFile(const std::string& path, std::string_view bytes, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

/// How the log changes while the reply is on its way, and what the reply must then be.
struct Change {
  std::string name;
  std::function<void(const e2e::Package&)> apply;
  bool exact;  ///< the reply is the lines of the moment, whole; else its transfer fails
};

const std::vector<Change>& changes() {
  static const std::vector<Change> all = {
      {"appended", [](const e2e::Package& p) { writeFile(p.log, "appended\nmore\n", O_APPEND); },
       true},
      {"renamed away",
       [](const e2e::Package& p) {
         ASSERT_EQ(::rename(p.log.c_str(), (p.log + ".1").c_str()), 0);
         writeFile(p.log, "a new log\n", O_CREAT | O_TRUNC);
       },
       true},
      {"replaced",
       [](const e2e::Package& p) {
         writeFile(p.log + ".new", longLog('r'), O_CREAT | O_TRUNC);
         ASSERT_EQ(::rename((p.log + ".new").c_str(), p.log.c_str()), 0);
       },
       true},
      {"truncated", [](const e2e::Package& p) { writeFile(p.log, "short\n", O_TRUNC); }, false},
      {"rewritten in place, same size",
       [](const e2e::Package& p) { writeFile(p.log, longLog('w'), 0); }, false},
  };
  return all;
}

class ChangingLog : public ::testing::Test {
 protected:
  void SetUp() override { server_ = std::make_unique<e2e::Server>(p_.args()); }

  /// A fresh log of the same lines, in a file of its own.
  void freshLog() {
    writeFile(p_.log + ".fresh", log_, O_CREAT | O_TRUNC);
    ASSERT_EQ(::rename((p_.log + ".fresh").c_str(), p_.log.c_str()), 0);
  }

  e2e::Package p_;
  const std::string log_ = longLog('.');
  std::unique_ptr<e2e::Server> server_;
};

TEST_F(ChangingLog, AChunkedReplyHoldsTheLinesOfItsMomentOrFails) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    freshLog();
    e2e::Connection client(server_->port(), 4096);
    client.send(e2e::closingRequest("/logs?n=1000"));
    const e2e::ChunkedReply reply =
        e2e::readChunkedReply(client, log_, 64 * 1024, [&] { change.apply(p_); });
    EXPECT_EQ(reply.difference, "");
    EXPECT_EQ(reply.lastChunk, change.exact);
    if (change.exact) {
      EXPECT_EQ(reply.bodyBytes, log_.size());
    } else {
      EXPECT_LT(reply.bodyBytes, log_.size());
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  EXPECT_TRUE(server_->alive());
  EXPECT_EQ(server_->err(), "");
}

/// Reads an HTTP/1.0 reply to its end: the body, and whether the connection ended with a reset.
struct UnframedReply {
  std::string head;
  std::string body;
  bool reset = false;
};

UnframedReply readUntilClosed(e2e::Connection& connection, std::size_t pauseAfter,
                              const std::function<void()>& atPause) {
  UnframedReply reply;
  cfs::testing::ResponseReader reader;
  std::string all;
  bool paused = false;
  const e2e::Connection::Received last = connection.readInto(reader, &all, [&] {
    if (!paused && all.size() >= pauseAfter) {
      paused = true;
      atPause();
    }
    return true;
  });
  reply.reset = last == e2e::Connection::Received::Reset;
  reply.head = reader.headRead() ? all.substr(0, reader.headBytes() - 4) : all;
  reply.body = std::move(reader.body);
  return reply;
}

TEST_F(ChangingLog, AnUnframedReplyEndsWithAResetWhenTheLogChangedUnderIt) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    freshLog();
    e2e::Connection client(server_->port(), 4096);
    client.send("GET /logs?n=1000 HTTP/1.0\r\n\r\n");
    const UnframedReply reply = readUntilClosed(client, 64 * 1024, [&] { change.apply(p_); });
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.0 200 OK\r\n")) << reply.head;
    EXPECT_EQ(reply.head.find("Content-Length"), std::string::npos) << reply.head;
    EXPECT_TRUE(std::string_view(log_).starts_with(reply.body));
    EXPECT_EQ(reply.reset, !change.exact);
    if (change.exact) {
      EXPECT_EQ(reply.body.size(), log_.size());
    } else {
      EXPECT_LT(reply.body.size(), log_.size());
    }
  }
  EXPECT_TRUE(server_->alive());
}

TEST_F(ChangingLog, HeadOfALongTailSaysNoLength) {
  freshLog();
  const auto reply = e2e::exchange(server_->port(), e2e::request("/logs?n=1000", "", "HEAD"), true);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->header("Content-Length"));
  EXPECT_FALSE(reply->header("Transfer-Encoding"));
}

#ifdef CFS_SMALL_BLOCK_BINARY

/// A token of the line `line` of the log's version `version`: "eyJ" and 57 token characters.
std::string tokenOf(int line, int version) {
  std::mt19937 random(static_cast<unsigned>(line * 2 + version + 1));
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+/=.-";
  std::string token = "eyJ";
  for (int i = 0; i < 57; ++i) token += kChars[random() % kChars.size()];
  return token;
}

/// One version of a log of 800 lines of 100 bytes, each with a token, which stands in the two
/// versions at other places of its line: a block boundary cuts them in other places.
std::string tokenLog(int version) {
  std::string log;
  for (int i = 0; i < 800; ++i) {
    char head[16];
    std::snprintf(head, sizeof head, "%04d ", i);
    std::string line = head;
    line += std::string(static_cast<std::size_t>(version == 0 ? 3 : 17 + i % 11), ' ');
    line += tokenOf(i, version);
    line.resize(99, ' ');
    log += line + "\n";
  }
  return log;
}

/// What the clients of one round saw.
struct RewriteRound {
  int replies = 0;
  int withLines = 0;  ///< replies that held at least one line
  int shown = 0;      ///< replies that showed 24 bytes of a token or more
  long rewrites = 0;
};

/// `clients` clients ask `each` times for the last lines while the log is rewritten between
/// its two `versions`, by writing over it and by truncating it first, pausing `pause` after each
/// rewrite.
RewriteRound rewriteWhileAsked(const e2e::Server& server, const std::string& log,
                               const std::string (&versions)[2],
                               const std::unordered_set<std::string>& pieces, int clients, int each,
                               std::chrono::microseconds pause) {
  constexpr std::size_t kShown = 24;
  static constexpr std::string_view kTargets[] = {"/logs?n=5", "/logs?n=2",   "/logs?n=40",
                                                  "/logs?n=5", "/api/status", "/logs?n=1000"};
  std::atomic<bool> stop{false};
  std::atomic<long> rewrites{0};
  std::thread writer([&] {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CLOEXEC);
    for (long round = 0; !stop.load(); ++round) {
      const std::string& bytes = versions[round % 2];
      if (round % 4 >= 2 && ::ftruncate(fd, 0) != 0) break;
      if (::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) break;
      rewrites.fetch_add(1);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
    ::close(fd);
  });
  std::atomic<int> replies{0}, withLines{0}, shown{0};
  std::vector<std::thread> askers;
  for (int c = 0; c < clients; ++c) {
    askers.emplace_back([&, c] {
      for (int i = 0; i < each; ++i) {
        const std::string_view target = kTargets[(c + i) % std::size(kTargets)];
        e2e::Connection connection(server.port());
        connection.send(e2e::closingRequest(target));
        const std::string bytes = connection.readAll(10s);
        replies.fetch_add(1);
        // Every line holds a token, which each document shows redacted in its own escaping.
        if (bytes.find("token-redacted") != std::string::npos) withLines.fetch_add(1);
        for (std::size_t at = 0; at + kShown <= bytes.size(); ++at) {
          if (pieces.count(bytes.substr(at, kShown)) != 0) {
            shown.fetch_add(1);
            ADD_FAILURE() << target << " showed " << bytes.substr(at, kShown) << " in " << bytes;
            break;
          }
        }
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  stop = true;
  writer.join();
  return {replies.load(), withLines.load(), shown.load(), rewrites.load()};
}

// The log is rewritten in place between two versions of the same length, by writing over it and
// by truncating it first, as fast as the test can and then with short pauses, while clients ask
// for its last lines from a server whose tail reads blocks of 64 bytes, so that every line
// spans reads: 10,000 replies, none with 24 bytes of a token.
TEST(RewrittenLog, NoReplyShowsAToken) {
  e2e::Package p;
  const std::string versions[2] = {tokenLog(0), tokenLog(1)};
  writeFile(p.log, versions[0], O_CREAT | O_TRUNC);
  e2e::Server server(p.args(), {}, "", "127.0.0.1", std::nullopt, -1, CFS_SMALL_BLOCK_BINARY);

  // Every 24 bytes in a row of every token.
  std::unordered_set<std::string> pieces;
  for (int i = 0; i < 800; ++i) {
    for (int version = 0; version < 2; ++version) {
      const std::string token = tokenOf(i, version);
      for (std::size_t at = 0; at + 24 <= token.size(); ++at) pieces.insert(token.substr(at, 24));
    }
  }
  int replies = 0;
  for (const auto pause : {0us, 1000us}) {
    SCOPED_TRACE(::testing::Message() << "pause " << pause.count() << " us");
    const RewriteRound round = rewriteWhileAsked(server, p.log, versions, pieces, 8, 625, pause);
    const std::string name = "pause_" + std::to_string(pause.count()) + "us_";
    RecordProperty(name + "rewrites", static_cast<int>(round.rewrites));
    RecordProperty(name + "replies_with_lines", round.withLines);
    replies += round.replies;
    EXPECT_EQ(round.shown, 0);
    EXPECT_GT(round.rewrites, 100);
    // With pauses many reads find the log still: the clients got lines, not only empty tails.
    if (pause.count() > 0) {
      EXPECT_GT(round.withLines, round.replies / 10);
    }
  }
  EXPECT_EQ(replies, 10000);
  EXPECT_TRUE(server.alive()) << server.err();
}

#endif

}  // namespace
