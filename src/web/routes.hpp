#pragma once
// The three handlers, bound to the one App.

#include "http/request.hpp"
#include "http/response.hpp"
#include "status/app.hpp"

namespace cfs {

/// "/": the status page for exactly "/", the 404 reply for every other path.
void servePage(const App& app, http::Response& response, const http::Request& request);

/// Whether servePage reads files for `request`: only the page itself does.
bool pageReadsFiles(const http::Request& request) noexcept;

/// "/api/status": the snapshot as compact JSON and a line feed.
void serveStatus(const App& app, http::Response& response, const http::Request& request);

/// "/logs": the last n run-log lines (n from the query, 1 to 1000, else 300), tokens hidden.
void serveLogs(const App& app, http::Response& response, const http::Request& request);

}  // namespace cfs
