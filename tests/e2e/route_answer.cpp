/*
 * Checks answers by their shape rather than their exact content, and blanks the times in a text so
 * that two answers can be compared. Fetching a body runs the exchange first and the checks next; a
 * failed check is recorded in the running test, and the body is still returned.
 */
#include "route_answer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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
    std::string member(1, '"');
    member += key;
    member += "\":";
    // Each search starts where the previous member was found, so a member that comes too early
    // counts as missing.
    at = body.find(member, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::string withoutTimes(std::string text) {
  constexpr std::string_view kClock = "dddd-dd-dd dd:dd:dd";
  for (std::size_t at = 0; at + kClock.size() <= text.size(); ++at) {
    bool fits = true;
    for (std::size_t i = 0; i < kClock.size() && fits; ++i) {
      const auto c = static_cast<unsigned char>(text[at + i]);
      fits = kClock[i] == 'd' ? std::isdigit(c) != 0 : c == static_cast<unsigned char>(kClock[i]);
    }
    // As many marks as bytes replaced, so the length and the positions still to visit stay the
    // same.
    if (fits) text.replace(at, kClock.size(), kClock.size(), '#');
  }
  // "Sun, 06 Nov 1994 08:49:37 GMT": always 29 bytes.
  constexpr std::string_view kDateField = "\r\nDate: ";
  constexpr std::size_t kDateBytes = 29;
  for (std::size_t at = text.find(kDateField); at != std::string::npos;
       at = text.find(kDateField, at + 1)) {
    const std::size_t value = at + kDateField.size();
    // A text cut inside the date still gets all 29 marks: 10 bytes left become 29.
    text.replace(value, std::min(kDateBytes, text.size() - value), kDateBytes, '#');
  }
  return text;
}

void expectRouteAnswer(const std::string& target, const std::optional<Response>& r) {
  SCOPED_TRACE(target);
  // ASSERT leaves only this function, so getBody has to test for an answer again.
  ASSERT_TRUE(r) << "no complete response";
  EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
  EXPECT_TRUE(r->chunked || r->header("Content-Length") == std::to_string(r->body.size()));
  // Targets are compared whole, query included: "/logs?n=7" falls to the last branch, and so would
  // "/?x=1".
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
  const auto r = e2e::exchange(port, e2e::closingRequest(target));
  expectRouteAnswer(target, r);
  return r ? r->body : "";
}

}  // namespace e2e
