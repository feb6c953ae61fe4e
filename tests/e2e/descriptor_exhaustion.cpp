#include "descriptor_exhaustion.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "process_view.hpp"
#include "support/wait_until.hpp"

namespace e2e {

void expectNotFoundThenHold(Connection& client, const std::string& bytes) {
  client.send(bytes + std::string(kHeldHead));
  const std::optional<Response> r = client.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "404 page not found\n");
}

void expectNotFoundThenHold(Connection& client) {
  expectNotFoundThenHold(client, request("/x"));
}

void expectHeldAnswered(Connection& client) {
  expectNotFoundThenHold(client, "x");
}

void exhaustDescriptors(const Server& server, const std::function<void(Connection&)>& serve,
                        std::vector<std::unique_ptr<Connection>>& clients) {
  clients.push_back(std::make_unique<Connection>(server.port()));
  ASSERT_NO_FATAL_FAILURE(serve(*clients.back()));
  // Once the start-up probe's connection is gone, the listener and this client are the only
  // sockets.
  Descriptors open;
  cfs::testing::waitUntil(
      [&] {
        open = descriptorsOf(server.pid());
        return open.sockets == 2;
      },
      std::chrono::seconds(2));
  ASSERT_EQ(open.sockets, 2);
  // No descriptor number left below the limit once the gaps are filled by further clients;
  // from then on a client is accepted only after another one leaves.
  const auto highest =
      static_cast<rlim_t>(*std::max_element(open.numbers.begin(), open.numbers.end()));
  const rlimit limit{highest + 1, highest + 1};
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
  for (std::size_t gap = open.numbers.size(); gap < highest + 1; ++gap) {
    clients.push_back(std::make_unique<Connection>(server.port()));
    serve(*clients.back());
    if (::testing::Test::HasFatalFailure()) {
      // What the server holds tells an unseen descriptor from a server that stopped answering.
      const Descriptors now = descriptorsOf(server.pid());
      std::string numbers;
      for (const int number : now.numbers) {
        numbers += ' ';
        numbers += std::to_string(number);
      }
      FAIL() << "client " << clients.size() << " of " << highest + 2 - open.numbers.size()
             << " not served; the server holds" << numbers << " (" << now.sockets
             << " sockets), limit " << highest + 1 << ", " << threadCount(server.pid())
             << " threads";
    }
  }
}

}  // namespace e2e
