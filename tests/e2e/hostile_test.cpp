// Hostile clients, hostile framings and package files that change or break under the server:
// it keeps serving everyone else, frames every answer completely, answers nothing that was
// hidden inside another request, leaks no descriptor and shows no token.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "harness.hpp"
#include "support/fake_connector.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using cfs::testing::FakeConnector;
using cfs::testing::TempDir;
using e2e::Connection;
namespace fs = std::filesystem;

constexpr std::string_view kJsonKeys[] = {"now",     "version", "configured",          "running",
                                          "pid",     "detail",  "cloudflared_version", "registered",
                                          "metrics", "last_log"};

std::string request(std::string_view target, std::string_view fields = "",
                    std::string_view method = "GET") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: localhost\r\n" +
         std::string(fields) + "\r\n";
}

/// True when `body` is one compact object with the ten members in their order.
bool isStatusJson(const std::string& body) {
  if (!body.starts_with("{\"now\":") || !body.ends_with("]}\n")) return false;
  std::size_t at = 0;
  for (const std::string_view key : kJsonKeys) {
    at = body.find("\"" + std::string(key) + "\":", at);
    if (at == std::string::npos) return false;
  }
  return true;
}

/// The complete, well-formed answer that each route gives with status 200.
void expectRouteAnswer(const std::string& target, const std::optional<e2e::Response>& r) {
  SCOPED_TRACE(target);
  ASSERT_TRUE(r) << "no complete response";
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r->chunked || r->header("Content-Length") == std::to_string(r->body.size()));
  if (target == "/api/status") {
    EXPECT_EQ(r->header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(isStatusJson(r->body)) << r->body;
  } else if (target == "/") {
    EXPECT_EQ(r->header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_TRUE(r->body.starts_with("<!doctype html>") && r->body.ends_with("</html>"));
  } else {
    EXPECT_EQ(r->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r->body.empty() || r->body.back() == '\n');
  }
}

/// The number of descriptors the process `pid` has open.
std::size_t openDescriptors(pid_t pid) {
  std::size_t count = 0;
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(path.c_str())) {
    while (const dirent* entry = ::readdir(dir)) count += entry->d_name[0] != '.' ? 1 : 0;
    ::closedir(dir);
  }
  return count;
}

/// Waits, a bounded while, until the server holds `want` descriptors; returns the last count.
std::size_t settleDescriptors(const e2e::Server& server, std::size_t want) {
  std::size_t now = openDescriptors(server.pid());
  for (int i = 0; i < 2500 && now != want; ++i) {
    std::this_thread::sleep_for(2ms);
    now = openDescriptors(server.pid());
  }
  return now;
}

/// The descriptors of a server that has answered one request and closed every connection.
std::size_t idleDescriptors(const e2e::Server& server) {
  EXPECT_TRUE(e2e::exchange(server.port(), e2e::get("/logs?n=1")));
  std::size_t now = openDescriptors(server.pid());
  // The connections of the start-up probe and of the request above go away in their own time.
  for (std::size_t previous = 0; previous != now;) {
    previous = now;
    std::this_thread::sleep_for(50ms);
    now = openDescriptors(server.pid());
  }
  return now;
}

/// Closes with a reset instead of an orderly end, as a client that crashed would.
void resetConnection(Connection& conn) {
  const linger abort{1, 0};
  ::setsockopt(conn.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

// ---------------------------------------------------------------------------------------------
// Clients that stall, dribble or leave.

/// A line of the run log below; 1000 lines of 2000 bytes fill any socket buffer.
std::string logLine(int i, std::size_t fill) {
  return "line " + std::to_string(i) + std::string(fill, '.');
}

/// A server of a package without settings whose run log holds 1000 lines and "last".
std::unique_ptr<e2e::Server> serverWithLog(const TempDir& dir, std::size_t fill) {
  std::string log;
  for (int i = 0; i < 1000; ++i) log += logLine(i, fill) + "\n";
  log += "last\n";
  return std::make_unique<e2e::Server>(
      std::vector<std::string>{"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", log)});
}

TEST(HostileClients, OthersAreServedWhileClientsStayMuteDribbleOrLeaveMidResponse) {
  TempDir dir;
  const std::unique_ptr<e2e::Server> server = serverWithLog(dir, 2000);
  const std::size_t idle = idleDescriptors(*server);
  const std::uint16_t port = server->port();

  std::vector<std::unique_ptr<Connection>> mute;
  for (int i = 0; i < 50; ++i) mute.push_back(std::make_unique<Connection>(port));

  const std::string slowHead = request("/logs?n=1", "X-Slow: 1\r\n");
  std::vector<std::unique_ptr<Connection>> dribbling;
  for (int i = 0; i < 10; ++i) {
    dribbling.push_back(std::make_unique<Connection>(port));
    for (std::size_t at = 0; at + 1 < slowHead.size(); ++at) {
      dribbling.back()->send(slowHead.substr(at, 1));
    }
  }

  // Each leaver asks for about 2 MB, four times over, takes a little and goes, half of them
  // with a reset.
  for (int i = 0; i < 20; ++i) {
    Connection leaver(port);
    std::string asks;
    for (int k = 0; k < 4; ++k) asks += request("/logs?n=1000");
    leaver.send(asks);
    char some[512];
    EXPECT_GT(::recv(leaver.fd(), some, sizeof some, 0), 0);
    if (i % 2 == 0) resetConnection(leaver);
    const auto r = e2e::exchange(port, e2e::get("/logs?n=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "last\n");
  }

  for (const std::string target : {"/api/status", "/", "/logs?n=5"}) {
    expectRouteAnswer(target, e2e::exchange(port, e2e::get(target)));
  }
  // The dribbling heads end now and are answered in full.
  for (auto& conn : dribbling) {
    conn->send(slowHead.substr(slowHead.size() - 1));
    const auto r = conn->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "last\n");
  }

  mute.clear();
  dribbling.clear();
  // Every connection of a client that went away is closed: nothing is left open.
  EXPECT_EQ(settleDescriptors(*server, idle), idle);
  EXPECT_TRUE(server->alive());
  EXPECT_EQ(server->err(), "");
}

TEST(HostileClients, ServesAThousandConcurrentConnections) {
  constexpr int kClients = 1000;
  // The server inherits this limit; each client costs one descriptor here and one there.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  constexpr rlim_t kWanted = 2 * kClients + 256;
  if (limit.rlim_cur < kWanted) {
    limit.rlim_cur = std::min(kWanted, limit.rlim_max);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  }
  if (limit.rlim_cur < kWanted) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
  TempDir dir;
  const std::unique_ptr<e2e::Server> server = serverWithLog(dir, 20);
  const std::size_t idle = idleDescriptors(*server);

  const std::string targets[] = {"/api/status", "/", "/logs?n=3", "/logs?n=20"};
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < kClients; ++i)
    clients.push_back(std::make_unique<Connection>(server->port()));
  // Every connection is open at once, each with a request outstanding, before any is read.
  for (int i = 0; i < kClients; ++i) clients[i]->send(request(targets[i % 4]));
  for (int i = 0; i < kClients; ++i) {
    const std::string& target = targets[i % 4];
    const auto r = clients[i]->read();
    expectRouteAnswer(target, r);
    if (target == "/logs?n=3" && r) {
      EXPECT_EQ(r->body, logLine(998, 20) + "\n" + logLine(999, 20) + "\nlast\n");
    }
  }
  // Answered connections stay open until their clients leave.
  EXPECT_GE(openDescriptors(server->pid()), idle + kClients);
  clients.clear();
  EXPECT_EQ(settleDescriptors(*server, idle), idle);
  EXPECT_EQ(server->err(), "");
}

// ---------------------------------------------------------------------------------------------
// Framings that a front proxy and this server could read in two ways.

struct Answer {
  int status = 0;
  std::string body;
};

struct Stream {
  std::vector<Answer> answers;
  bool whole = true;  ///< false when bytes are left that form no complete response
};

/// Splits everything the server sent on one connection into responses.
Stream answersIn(std::string_view bytes) {
  Stream out;
  while (!bytes.empty()) {
    out.whole = false;
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string_view::npos ||
        !(bytes.starts_with("HTTP/1.1 ") || bytes.starts_with("HTTP/1.0 "))) {
      return out;
    }
    Answer answer;
    answer.status = std::atoi(std::string(bytes.substr(9, 3)).c_str());
    const std::string head(bytes.substr(0, headEnd + 2));
    bytes.remove_prefix(headEnd + 4);
    const std::size_t length = head.find("\r\nContent-Length: ");
    if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
      for (std::size_t size = 1; size != 0;) {
        const std::size_t lineEnd = bytes.find("\r\n");
        if (lineEnd == std::string_view::npos) return out;
        size = std::stoul(std::string(bytes.substr(0, lineEnd)), nullptr, 16);
        if (bytes.size() < lineEnd + 2 + size + 2) return out;
        answer.body += bytes.substr(lineEnd + 2, size);
        bytes.remove_prefix(lineEnd + 2 + size + 2);
      }
    } else if (length != std::string::npos) {
      const std::size_t size = std::stoul(head.substr(length + 18));
      if (bytes.size() < size) return out;
      answer.body = bytes.substr(0, size);
      bytes.remove_prefix(size);
    } else {
      // Delimited by the end of the connection.
      answer.body = bytes;
      bytes = {};
    }
    out.answers.push_back(std::move(answer));
    out.whole = true;
  }
  return out;
}

TEST(HostileFraming, AnswersNothingHiddenInsideAnotherRequest) {
  TempDir dir;
  e2e::Server server({"-pkg", dir.path() + "/pkg", "-log", dir.write("run.log", "one\ntwo\n")});
  // Answered with 404 whenever it is read as a request of its own.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string hiddenLength = std::to_string(hidden.size());
  const std::string next = request("/logs?n=1");
  char hiddenChunkSize[16];
  std::snprintf(hiddenChunkSize, sizeof hiddenChunkSize, "%zx", hidden.size());

  struct Case {
    std::string name, bytes;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"Content-Length with Transfer-Encoding",
       request("/logs?n=1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "POST") +
           "0\r\n\r\n" + hidden,
       {200}},
      {"Transfer-Encoding with a Content-Length that covers a request",
       request("/logs?n=1",
               "Transfer-Encoding: chunked\r\nContent-Length: " +
                   std::to_string(5 + hidden.size()) + "\r\n",
               "POST") +
           "0\r\n\r\n" + hidden,
       {200}},
      {"repeated equal Content-Length, a request as body",
       request("/logs?n=1",
               "Content-Length: " + hiddenLength + "\r\nContent-Length: " + hiddenLength + "\r\n",
               "POST") +
           hidden + next,
       {200, 200}},
      {"differing Content-Length",
       request("/logs?n=1", "Content-Length: 0\r\nContent-Length: " + hiddenLength + "\r\n",
               "POST") +
           hidden,
       {400}},
      {"differing Content-Length beside chunked coding",
       request("/logs?n=1",
               "Content-Length: 0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n", "POST") +
           "0\r\n\r\n" + hidden,
       {400}},
      {"negative Content-Length",
       request("/logs?n=1", "Content-Length: -1\r\n", "POST") + hidden,
       {400}},
      {"Content-Length beyond 64 bits",
       request("/logs?n=1", "Content-Length: 99999999999999999999\r\n", "POST") + hidden,
       {400}},
      {"Content-Length as a list",
       request("/logs?n=1", "Content-Length: 0, " + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"Content-Length with a sign",
       request("/logs?n=1", "Content-Length: +" + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"blank before the colon of Content-Length",
       request("/logs?n=1", "Content-Length : " + hiddenLength + "\r\n", "POST") + hidden,
       {400}},
      {"largest Content-Length, left unread",
       request("/logs?n=1", "Content-Length: 9223372036854775807\r\n", "POST") + hidden,
       {200}},
      {"chunk size longer than 16 digits",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") +
           "00000000000000001\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"chunk size overflowing 64 bits",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") +
           "10000000000000000\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"chunk size beyond 2^63-1",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "8000000000000000\r\n" +
           hidden,
       {200}},
      {"chunk-size line beyond its limit",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "1;" +
           std::string(5000, 'e') + "\r\nx\r\n0\r\n\r\n" + hidden,
       {200}},
      {"negative chunk size",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "-1\r\n" + hidden,
       {200}},
      {"a request as chunk data",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + hiddenChunkSize + "\r\n" +
           hidden + "\r\n0\r\n\r\n" + next,
       {200, 200}},
      {"a request after a GET body",
       request("/logs?n=1", "Content-Length: " + hiddenLength + "\r\n") + hidden + next,
       {200, 200}},
      {"Transfer-Encoding of HTTP/1.0 ignored for its Content-Length",
       "POST /logs?n=1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n"
       "Content-Length: " +
           hiddenLength + "\r\n\r\n" + hidden,
       {200}},
      {"Transfer-Encoding of HTTP/1.0 ends the connection",
       "POST /logs?n=1 HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hidden,
       {200}},
      {"bare LF after a chunk size",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "5\nhello\r\n0\r\n\r\n" +
           hidden,
       {200}},
      {"bare LF after chunk data",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "5\r\nhello\n0\r\n\r\n" +
           hidden,
       {200}},
      {"bare LF after a chunk extension",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "5;x\nhello\r\n0\r\n\r\n" +
           hidden,
       {200}},
      {"bare LF in a trailer field",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "0\r\nX: y\n\r\n" + hidden,
       {200}},
      {"bare LF ending the chunked body",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\n", "POST") + "0\r\n\n" + hidden,
       {200}},
      {"two Transfer-Encoding fields",
       request("/logs?n=1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
               "POST") +
           "0\r\n\r\n" + hidden,
       {501}},
      {"chunked not last",
       request("/logs?n=1", "Transfer-Encoding: chunked, identity\r\n", "POST") + "0\r\n\r\n" +
           hidden,
       {501}},
      {"obsolete line folding", request("/logs?n=1", "X-A: a\r\n b\r\n") + hidden, {400}},
      {"folded Transfer-Encoding",
       request("/logs?n=1", "Transfer-Encoding:\r\n chunked\r\n", "POST") + "0\r\n\r\n" + hidden,
       {400}},
      {"bare CR inside a field",
       request("/logs?n=1", "X-A: a\rContent-Length: 0\r\n") + hidden,
       {400}},
      {"bare CR in the request line",
       "GET /logs?n=1\r HTTP/1.1\r\nHost: localhost\r\n\r\n" + hidden,
       {400}},
      {"bare CR as the only line end",
       "GET /logs?n=1 HTTP/1.1\rHost: localhost\r\r" + hidden,
       {400}},
      {"NUL inside a field",
       request("/logs?n=1", std::string("X-A: a\0b\r\n", 10)) + hidden,
       {400}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn(server.port());
    conn.send(c.bytes);
    conn.shutdownWrite();
    const std::string stream = conn.readAll();
    EXPECT_TRUE(conn.closedByPeer(1s));
    const Stream got = answersIn(stream);
    EXPECT_TRUE(got.whole) << stream;
    std::vector<int> statuses;
    for (const Answer& a : got.answers) statuses.push_back(a.status);
    EXPECT_EQ(statuses, c.want) << stream;
    for (const Answer& a : got.answers) {
      if (a.status == 200) {
        EXPECT_EQ(a.body, "two\n");
      }
    }
  }
  expectRouteAnswer("/logs?n=1", e2e::exchange(server.port(), e2e::get("/logs?n=1")));
  EXPECT_EQ(server.err(), "");
}

// ---------------------------------------------------------------------------------------------
// Package files that change, vanish or cannot be read while requests read them.

/// A package directory: settings, shared secrets, pid file and run log.
struct Package {
  TempDir dir;
  std::string pkg = dir.path() + "/pkg";
  std::string env = pkg + "/app/.env";
  std::string secrets = dir.path() + "/config/secrets.env";
  std::string pid = pkg + "/app/cache/cloudflared.pid";
  std::string bin = pkg + "/app/bin/cloudflared";
  std::string log = dir.path() + "/run.log";

  std::vector<std::string> args() const { return {"-pkg", pkg, "-log", log}; }
};

std::string getBody(std::uint16_t port, const std::string& target) {
  const auto r = e2e::exchange(port, e2e::get(target));
  expectRouteAnswer(target, r);
  return r ? r->body : "";
}

/// Writes `content` to `path` in one write, replacing what was there.
void rewrite(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // A short or failed write leaves one more state of the file for the readers.
  [[maybe_unused]] const ssize_t written = ::write(fd, content.data(), content.size());
  ::close(fd);
}

TEST(HostileFiles, RunLogTruncatedRotatedAndReplacedWhileRead) {
  Package p;
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
  e2e::Server server(p.args());
  std::string big;
  for (int i = 0; i < 4000; ++i)
    big += "Registered tunnel connection " + std::to_string(i) + "\r\n";

  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread writer([&] {
    const std::string rotated = p.log + ".1", staged = p.log + ".new";
    for (int round = 0; round < 100000 && !stop; round = ++rounds) {
      switch (round % 7) {
        case 0:  // truncated and written again
          rewrite(p.log, big);
          break;
        case 1: {  // grown at its end
          std::ofstream(p.log, std::ios::app) << "appended " << round << "\n";
          break;
        }
        case 2:  // truncated in place
          ::truncate(p.log.c_str(), static_cast<off_t>(big.size() / 3));
          break;
        case 3:  // rotated away, a new one started
          ::rename(p.log.c_str(), rotated.c_str());
          rewrite(p.log, "fresh after rotation\n");
          break;
        case 4:  // replaced at once by another file
          rewrite(staged, big.substr(0, big.size() / 2));
          ::rename(staged.c_str(), p.log.c_str());
          break;
        case 5:  // gone, a directory in its place
          ::unlink(p.log.c_str());
          ::mkdir(p.log.c_str(), 0755);
          break;
        case 6:  // a file again
          ::rmdir(p.log.c_str());
          rewrite(p.log, big);
          break;
      }
    }
  });

  const std::string targets[] = {"/api/status", "/", "/logs?n=1000", "/logs?n=3", "/logs"};
  Connection kept(server.port());
  // At least 150 requests, and on until the writer has gone through its steps a hundred
  // times over, within a bound.
  for (int i = 0; i < 3000 && (i < 150 || rounds < 700); ++i) {
    const std::string& target = targets[i % 5];
    // Half on one kept connection, half on fresh ones.
    if (i % 2 == 0) {
      kept.send(request(target));
      expectRouteAnswer(target, kept.read());
    } else {
      expectRouteAnswer(target, e2e::exchange(server.port(), e2e::get(target)));
    }
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.err(), "");
}

TEST(HostileFiles, PidFileNamingAProcessThatExits) {
  Package p;
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\n");
  e2e::Server server(p.args());
  FakeConnector connector(p.bin);
  ASSERT_GT(connector.pid(), 0);
  const std::string pid = connector.pidText();
  p.dir.write("pkg/app/cache/cloudflared.pid", pid + "\n");
  const std::string member = "\"pid\":\"" + pid + "\"";

  std::string body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":true," + member), std::string::npos) << body;

  // Killed but not yet reaped: its entry is still there, with an empty command line.
  connector.kill();
  body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":false," + member), std::string::npos) << body;

  connector.reap();
  body = getBody(server.port(), "/api/status");
  EXPECT_NE(body.find("\"running\":false," + member), std::string::npos) << body;
  EXPECT_NE(body.find("已配置但未运行"), std::string::npos);
  getBody(server.port(), "/");
  EXPECT_EQ(server.err(), "");
}

/// Ways to put an unreadable file at a path, for a test that runs as root, whom permission
/// bits do not stop: each either fails to open or fails to read.
struct Unreadable {
  std::string name;
  void (*make)(const std::string& path);
};

const Unreadable kUnreadable[] = {
    {"a directory", [](const std::string& path) { fs::create_directories(path); }},
    // Open succeeds; reading fails with an input/output error at offset 0.
    {"a link to the reader's own memory",
     [](const std::string& path) { fs::create_symlink("/proc/self/mem", path); }},
    {"a link to nowhere",
     [](const std::string& path) { fs::create_symlink(path + ".missing", path); }},
    {"a link to itself", [](const std::string& path) { fs::create_symlink(path, path); }},
    {"a link through a file",
     [](const std::string& path) {
       std::ofstream(path + ".file") << "KEY=v\n";
       fs::create_symlink(path + ".file/x", path);
     }},
    // A named pipe that no one writes to: opening it must not wait for a writer.
    {"a pipe without a writer",
     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
};

TEST(HostileFiles, UnreadableSettingsPidFileAndRunLogCountAsEmpty) {
  for (const Unreadable& kind : kUnreadable) {
    SCOPED_TRACE(kind.name);
    Package p;
    for (const std::string* path : {&p.env, &p.secrets, &p.pid, &p.log}) {
      fs::create_directories(fs::path(*path).parent_path());
      kind.make(*path);
    }
    e2e::Server server(p.args());
    for (int round = 0; round < 3; ++round) {
      const std::string body = getBody(server.port(), "/api/status");
      EXPECT_NE(body.find(R"("configured":false,"running":false,"pid":"","detail":"未配置")"),
                std::string::npos)
          << body;
      EXPECT_TRUE(body.ends_with(R"("last_log":[]})"
                                 "\n"))
          << body;
      EXPECT_EQ(getBody(server.port(), "/logs?n=5"), "");
      getBody(server.port(), "/");
    }
    EXPECT_TRUE(server.alive());
    EXPECT_EQ(server.err(), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Secrets: no token from the run log and no token value of the settings files reaches any
// response of any route.

// token-char = ALPHA / DIGIT / "_" / "+" / "\" / "/" / "=" / "." / "-"
constexpr std::string_view kTokenChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+\\/=.-";
// Bytes that stop a run of token characters, and other filler around tokens.
const std::string kStoppers[] = {" ", "\t", "\"", ":", ",", "'", "\xC3\xA9", "[", "]", "\r", "<"};

class SecretMaker {
 public:
  explicit SecretMaker(std::uint32_t seed) : random_(seed) {}

  std::size_t below(std::size_t bound) {
    return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
  }
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  /// "eyJ" and 40 to 90 token characters.
  std::string token() {
    std::string out = "eyJ";
    const std::size_t length = 40 + below(51);
    while (out.size() < 3 + length) out += kTokenChars[below(kTokenChars.size())];
    return out;
  }
  /// A clear-text secret as it may follow "--token": no token form, no line end.
  std::string clearSecret() {
    std::string out = "S3CR";
    for (int i = 0; i < 24; ++i) out += kTokenChars[below(62)];
    return out;
  }
  std::string stopper() { return kStoppers[below(std::size(kStoppers))]; }
  /// Harmless text that shares bytes with tokens.
  std::string filler() {
    static const std::string kWords[] = {"INF",      "tunnel",  "connIndex=0", "eyJ",
                                         "eyJshort", "--tok",   "-token",      "run",
                                         "=",        "abc/def", "2025-01-02"};
    return kWords[below(std::size(kWords))];
  }

 private:
  std::mt19937 random_;
};

/// `body` with the escapes of its route undone (HTML references for the page, string escapes
/// for the JSON), so that a secret is found in the form in which it was written.
std::string unescaped(const std::string& target, std::string_view body) {
  constexpr std::pair<std::string_view, char> kHtml[] = {{"&#43;", '+'}, {"&amp;", '&'},
                                                         {"&lt;", '<'},  {"&gt;", '>'},
                                                         {"&#34;", '"'}, {"&#39;", '\''}};
  std::string out;
  for (std::size_t at = 0; at < body.size();) {
    bool replaced = false;
    if (target == "/" && body[at] == '&') {
      for (const auto& [reference, c] : kHtml) {
        if (body.substr(at, reference.size()) == reference) {
          out += c;
          at += reference.size();
          replaced = true;
          break;
        }
      }
    } else if (target == "/api/status" && body[at] == '\\' && at + 1 < body.size() &&
               (body[at + 1] == '\\' || body[at + 1] == '"')) {
      out += body[at + 1];
      at += 2;
      replaced = true;
    }
    if (!replaced) out += body[at++];
  }
  return out;
}

/// Every piece of 12 bytes of a secret, each of which must stay out of every response.
constexpr std::size_t kPiece = 12;

void addPieces(const std::string& secret, std::unordered_set<std::string>& pieces) {
  for (std::size_t at = 0; at + kPiece <= secret.size(); ++at)
    pieces.insert(secret.substr(at, kPiece));
}

/// The first piece of a secret found in `text`, or nothing.
std::optional<std::string> leakedPiece(std::string_view text,
                                       const std::unordered_set<std::string>& pieces) {
  for (std::size_t at = 0; at + kPiece <= text.size(); ++at) {
    const std::string piece(text.substr(at, kPiece));
    if (pieces.contains(piece)) return piece;
  }
  return std::nullopt;
}

TEST(HostileSecrets, NoTokenReachesAnyResponseOfAnyRoute) {
  constexpr int kRounds = 12;
  Package p;
  e2e::Server server(p.args());
  SecretMaker make(20250102);
  const std::string targets[] = {"/",         "/api/status", "/logs",        "/logs?n=1",
                                 "/logs?n=7", "/logs?n=220", "/logs?n=1000", "/logs?n=abc"};

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> secrets;
    std::unordered_set<std::string> pieces;

    // Settings files: the token keys at random places among other lines, the token written
    // bare, quoted, with blanks or with CR line ends.
    const auto settingsFile = [&](std::initializer_list<std::string_view> keys) {
      std::vector<std::string> lines = {
          "# settings", "CLOUDFLARED_METRICS_ENABLE=1",
          "CLOUDFLARED_METRICS_PORT=2000" + std::to_string(round % 10), "OTHER=value"};
      for (const std::string_view key : keys) {
        const std::string token = make.token();
        secrets.push_back(token);
        std::string value = token;
        if (make.chance(25)) value = "\"" + token + "\"";
        if (make.chance(20)) value = " " + value + " ";
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(make.below(lines.size() + 1)),
                     std::string(key) + "=" + value);
      }
      std::string content;
      for (const std::string& line : lines) content += line + (make.chance(30) ? "\r\n" : "\n");
      return content;
    };
    p.dir.write("pkg/app/.env", settingsFile({"CF_TUNNEL_TOKEN", "CLOUDFLARED_TOKEN"}));
    p.dir.write("config/secrets.env", settingsFile({"CF_TUNNEL_TOKEN"}));
    const std::vector<std::string> settingsTokens = secrets;

    // The run log: lines of filler with tokens (fresh ones and those of the settings files)
    // and "--token" options at random places.
    std::string log;
    const int lines = 150 + static_cast<int>(make.below(300));
    for (int i = 0; i < lines; ++i) {
      std::string line = "2025-01-02T03:04:05Z INF ";
      const int pieces = 1 + static_cast<int>(make.below(6));
      for (int k = 0; k < pieces; ++k) {
        const std::size_t kind = make.below(10);
        if (kind < 3) {
          const std::string token =
              make.chance(50) ? settingsTokens[make.below(settingsTokens.size())] : make.token();
          secrets.push_back(token);
          line += (make.chance(30) ? std::string("abc=") : "") + token;
        } else if (kind == 3) {
          const std::string secret = make.chance(50) ? make.clearSecret() : make.token();
          secrets.push_back(secret);
          line += "--token" + std::string(make.chance(70) ? " " : "=") + secret;
        } else {
          line += make.filler();
        }
        line += make.stopper();
      }
      log += line + (make.chance(20) ? "\r\n" : "\n");
    }
    p.dir.write("run.log", log);

    for (const std::string& secret : secrets) addPieces(secret, pieces);
    for (const std::string& target : targets) {
      SCOPED_TRACE(target);
      const std::string body = getBody(server.port(), target);
      const std::optional<std::string> leaked = leakedPiece(unescaped(target, body), pieces);
      ASSERT_FALSE(leaked) << "a piece of a secret, " << *leaked << ", in\n" << body;
    }
  }
}

}  // namespace
