#include "web/routes.hpp"

#include <cstddef>
#include <string>

#include "server/replies.hpp"
#include "status/status.hpp"
#include "status/tail.hpp"
#include "web/json.hpp"
#include "web/page.hpp"
#include "web/query.hpp"

namespace cfs {

void servePage(const App& app, http::Response& response, const http::Request& request) {
  // "/" takes every path no other route takes; only the root itself is the page, and nothing
  // is read for the others.
  if (request.path != "/") {
    http::notFound(response);
    return;
  }
  const Status snapshot = status(app);
  // No Content-Type here: the HTTP layer recognises the document type and sends text/html.
  renderPage(snapshot, response.body());
}

void serveStatus(const App& app, http::Response& response, const http::Request& /*request*/) {
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  const Status snapshot = status(app);
  // The whole text is built in place, the one write the response gets.
  appendJson(response.body(), snapshot);
}

void serveLogs(const App& app, http::Response& response, const http::Request& request) {
  const long long count = logLineCount(request.rawQuery);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  const LineList lines = tailRedacted(app.runLog, count);
  std::size_t size = 0;
  for (const std::string& line : lines) size += line.size() + 1;
  response.body().reserve(response.body().size() + size);
  for (const std::string& line : lines) {
    response.write(line);
    response.write("\n");
  }
}

}  // namespace cfs
