// A box whose event loop takes no more sockets, as once fs.epoll.max_user_watches is reached:
// each connection accepted then is closed unserved, and the server serves on without a word.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "fault_library.hpp"
#include "harness.hpp"
#include "package.hpp"

namespace {

/// Connections whose registration with the event loop fails.
constexpr std::uint32_t kStruck = 3;

/// Expects the 404 that the page route gives every other path, on a fresh connection.
void expectNotFound(const e2e::Server& server) {
  const std::optional<e2e::Response> r = e2e::exchange(server.port(), e2e::closingRequest("/x"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

TEST(AcceptErrors, ClosesConnectionsTheEventLoopCannotTakeAndServesOn) {
  if (const std::string why = e2e::whyNoFaultLibrary(); !why.empty()) GTEST_SKIP() << why;
  e2e::Package p;
  e2e::FaultLibrary faults(p.dir);
  const e2e::Server server(p.args(), faults.environment());
  // Answered only once the server has taken every connection before it, the start-up probe's
  // among them: the failures armed next strike the clients below and nothing else.
  expectNotFound(server);

  cfs::testing::FaultControl& control = faults.control();
  control.failSocketRegistrationsLeft.store(kStruck);
  for (std::uint32_t i = 0; i < kStruck; ++i) {
    SCOPED_TRACE("struck client " + std::to_string(i + 1));
    e2e::Connection struck(server.port());
    struck.send(e2e::closingRequest("/x"));
    EXPECT_TRUE(struck.closedByPeer());
    EXPECT_EQ(struck.readAll(), "");
  }
  EXPECT_EQ(control.failedSocketRegistrations.load(), kStruck);

  expectNotFound(server);
  EXPECT_TRUE(server.alive());
  EXPECT_EQ(server.err(), "");
}

}  // namespace
