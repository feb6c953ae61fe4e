#pragma once
// The route table and dispatch: asterisk targets, CONNECT, the cleaning redirect, matching.

#include <string>
#include <string_view>
#include <vector>

#include "http/handler.hpp"

namespace cfs::http {

/// Patterns are absolute paths. A pattern ending in "/" takes every path below it (so "/" takes
/// every path no other pattern takes); any other pattern takes exactly its own path. Segments are
/// compared after percent-decoding each one on its own.
class Router {
 public:
  /// Registers `handler` for `pattern`, with whether it reads files for a request;
  /// registration ends before serving starts.
  void add(std::string pattern, Handler handler, ReadsFiles readsFiles = alwaysReadsFiles);

  /// The handler that answers `request`; nullptr when the router answered it itself into
  /// `response` (asterisk target, cleaning redirect, 404).
  const RouteHandler* route(Response& response, const Request& request) const;

 private:
  struct Route {
    std::vector<std::string> segments;  ///< the pattern's segments, each percent-decoded
    bool subtree;                       ///< the pattern ended in "/"
    RouteHandler handler;
  };
  const RouteHandler* match(std::string_view escapedPath) const;
  std::vector<Route> routes_;
};

/// The escaped path as the router cleans it: "/" for empty, a leading "/" added, cleaned
/// lexically, a trailing "/" kept unless the result is "/".
std::string cleanRequestPath(std::string_view escapedPath);

}  // namespace cfs::http
