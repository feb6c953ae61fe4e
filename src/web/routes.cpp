#include "web/routes.hpp"

#include <cstddef>
#include <string>

#include "http/replies.hpp"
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
  // Pieces go out while the page is rendered; after a failed write no one reads the rest.
  renderPage(snapshot, [&response](std::string&& piece) {
    response.write(std::move(piece));
    return !response.failed();
  });
}

void serveStatus(const App& app, http::Response& response, const http::Request& /*request*/) {
  response.setHeader("Content-Type", "application/json; charset=utf-8");
  const Status snapshot = status(app);
  // The whole text is built first and handed over in one write, without a copy.
  response.write(encodeJson(snapshot));
}

void serveLogs(const App& app, http::Response& response, const http::Request& request) {
  const long long count = logLineCount(request.rawQuery);
  response.setHeader("Content-Type", "text/plain; charset=utf-8");
  LineList lines = tailRedacted(app.runLog, count);
  // One line at a time: a long line goes out from where it lies, and is freed once sent.
  for (std::string& line : lines) {
    response.write(std::move(line));
    response.write("\n");
  }
}

}  // namespace cfs
