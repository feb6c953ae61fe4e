// A box whose service user may start no further task: the server cannot have a single thread
// beside its main one, and still serves every route, byte for byte as it does otherwise.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "package.hpp"
#include "process_view.hpp"
#include "route_answer.hpp"
#include "support/fake_connector.hpp"

namespace {

using cfs::testing::FakeConnector;

/// The user and group "nobody" of Debian and most other systems.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

/// Whether another user can reach the server binary: every folder above it lets others in.
bool othersCanReach(const std::filesystem::path& binary) {
  for (std::filesystem::path at = binary.parent_path(); at != at.root_path();
       at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) != 0 || (info.st_mode & S_IXOTH) == 0) return false;
  }
  return true;
}

/// Everything that arrives for `request` on a fresh connection until the server closes it.
std::string rawReply(const e2e::Server& server, std::string_view request) {
  e2e::Connection connection(server.port());
  connection.send(request);
  return connection.readAll();
}

TEST(ThreadLimit, ServesEveryRouteWithTheMainThreadAlone) {
#if defined(CFS_EMULATOR)
  GTEST_SKIP() << "the emulator starts threads of its own for the server";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "only root can start the server as another user";
  if (!othersCanReach(CFS_BINARY)) {
    GTEST_SKIP() << "the server binary lies in a folder that other users cannot enter";
  }

  e2e::Package p;
  // The other user must find the package: the scratch folder is its owner's alone.
  ASSERT_EQ(::chmod(p.dir.path().c_str(), 0755), 0);
  FakeConnector connector(p.bin);
  p.dir.write("pkg/app/.env", "CF_TUNNEL_TOKEN=t\nCLOUDFLARED_METRICS_PORT=9090\n");
  p.dir.write("config/secrets.env", "CF_TUNNEL_TOKEN=shared\n");
  p.dir.write("pkg/app/cache/cloudflared.pid", connector.pidText() + "\n");
  std::string log;
  for (int i = 0; i < 40; ++i) log += "Registered tunnel connection " + std::to_string(i) + "\n";
  p.dir.write("run.log", log);
  std::vector<std::string> args = p.args();
  args.insert(args.end(), {"-version", "2026.1.0"});
  const std::vector<std::string> env{"TZ=UTC"};

  const e2e::Server usual(args, env);
  // RLIMIT_NPROC counts every task of the user: the server's main thread, and the thread that
  // a sanitizer's runtime starts before main.
  const int mainThreads = 1 + e2e::runtimeThreads();
  const e2e::Server alone(args, env, "", "127.0.0.1",
                          e2e::Confinement{kNobody, kNoGroup, static_cast<rlim_t>(mainThreads)});

  const std::string kRequests[] = {
      e2e::closingRequest("/"),
      e2e::closingRequest("/api/status"),
      e2e::closingRequest("/logs?n=3"),
      e2e::closingRequest("/x"),
      e2e::closingRequest("//logs?n=3"),
      e2e::closingRequest("/logs", "HEAD"),
      e2e::request("/api/status", "Content-Length: 3\r\nConnection: close\r\n", "POST") + "a=1",
      "OPTIONS * HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: localhost\r\n\r\n",
      // Two on one connection, the second closing it.
      e2e::request("/logs?n=2") + e2e::closingRequest("/api/status"),
  };
  for (const std::string& request : kRequests) {
    SCOPED_TRACE(request);
    const std::string expected = rawReply(usual, request);
    ASSERT_TRUE(expected.starts_with("HTTP/1.1 ")) << expected;
    EXPECT_EQ(e2e::withoutTimes(rawReply(alone, request)), e2e::withoutTimes(expected));
  }
  // The limit held: not even the watcher, which stays once started, could start. (Other tasks
  // of the user may keep ThreadSanitizer's thread from starting too.)
  EXPECT_LE(e2e::threadCount(alone.pid()), mainThreads);
  EXPECT_EQ(alone.err(), "");
  EXPECT_TRUE(alone.alive());
}

}  // namespace
