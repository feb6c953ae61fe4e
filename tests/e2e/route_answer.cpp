#include "route_answer.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace e2e {

namespace {

constexpr std::string_view kJsonKeys[] = {"now",     "version", "configured",          "running",
                                          "pid",     "detail",  "cloudflared_version", "registered",
                                          "metrics", "last_log"};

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

}  // namespace

void expectRouteAnswer(const std::string& target, const std::optional<Response>& r) {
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

std::string getBody(std::uint16_t port, const std::string& target) {
  // Qualified, so that argument-dependent lookup cannot pick std::exchange or std::get.
  const auto r = e2e::exchange(port, e2e::get(target));
  expectRouteAnswer(target, r);
  return r ? r->body : "";
}

}  // namespace e2e
