#include "web/routes.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "http/replies.hpp"
#include "status/status.hpp"
#include "status/tail.hpp"
#include "web/json.hpp"
#include "web/page.hpp"
#include "web/query.hpp"

namespace cfs {

namespace {

// The kept lines, each followed by a line feed, as they are in the file but for the hidden
// tokens.
class LogBody final : public http::BodySource {
 public:
  explicit LogBody(LineList lines) noexcept : lines_(std::move(lines)) {}

  bool fill(std::string& out, std::size_t limit) override {
    for (; line_ < lines_.size(); ++line_) {
      const std::string_view line = lines_[line_];
      const std::size_t count = std::min(line.size() - at_, limit - out.size());
      out.append(line, at_, count);
      at_ += count;
      if (at_ < line.size() || out.size() == limit) return true;
      out.push_back('\n');
      at_ = 0;
    }
    return false;
  }

 private:
  LineList lines_;
  std::size_t line_ = 0;  ///< the line being written
  std::size_t at_ = 0;    ///< how much of it is written
};

}  // namespace

void servePage(const App& app, http::Response& response, const http::Request& request) {
  // "/" takes every path no other route takes; only the root itself is the page, and nothing
  // is read for the others.
  if (request.path != "/") {
    http::notFound(response);
    return;
  }
  // No Content-Type here: the HTTP layer recognises the document type and sends text/html.
  response.setSource(pageBody(status(app)));
}

void serveStatus(const App& app, http::Response& response, const http::Request& /*request*/) {
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  response.setSource(jsonBody(status(app)));
}

void serveLogs(const App& app, http::Response& response, const http::Request& request) {
  const long long count = logLineCount(request.rawQuery);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  response.setSource(std::make_unique<LogBody>(tailRedacted(app.runLog, count)));
}

}  // namespace cfs
