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
#include "web/streamed_document.hpp"

namespace cfs {

namespace {

// The kept lines, each followed by a line feed, as they are in the file but for the hidden
// tokens.
class LogBody final : public http::BodySource {
 public:
  explicit LogBody(LineList lines) noexcept : lines_(std::move(lines)) {}

  // The lines lie in one text, each followed by its line feed: the body is that text.
  bool wholeInMemory(std::string_view& bytes) const override {
    bytes = lines_.joinedFrom(0);
    return true;
  }
  bool fill(std::string& out, std::size_t limit) override {
    std::string_view rest = lines_.joinedFrom(0).substr(filled_);
    rest = rest.substr(0, limit - out.size());
    out.append(rest);
    filled_ += rest.size();
    return filled_ < lines_.joinedFrom(0).size();
  }

 private:
  LineList lines_;
  std::size_t filled_ = 0;  ///< what fill has made so far
};

// The lines of a long tail, read again from the run log as the client takes them.
constexpr LogLineForm kStreamedLines{"", "", "\n", "", "", nullptr, 1, nullptr};

std::unique_ptr<http::BodySource> logBody(Tail tail) {
  if (tail.stream) {
    return std::make_unique<StreamedDocument>(std::span<const HeadPiece>(), nullptr, kStreamedLines,
                                              Status(), std::move(tail.stream));
  }
  return std::make_unique<LogBody>(std::move(tail.lines));
}

}  // namespace

bool pageReadsFiles(const http::Request& request) noexcept {
  return request.path == "/";
}

void servePage(const App& app, http::Response& response, const http::Request& request) {
  // "/" takes every path no other route takes; only the root itself is the page, and nothing
  // is read for the others.
  if (!pageReadsFiles(request)) {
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
  response.setSource(logBody(readTail(app.runLog, count)));
}

}  // namespace cfs
