#include "http/router.hpp"

#include <limits>
#include <optional>
#include <utility>

#include "common/path.hpp"
#include "common/percent_decode.hpp"
#include "http/replies.hpp"
#include "http/target.hpp"

namespace cfs::http {

namespace {

/// The segments of an absolute path, each percent-decoded on its own, so that an escaped "/"
/// stays inside its segment: "/a/b%2Fc/" gives a, b/c and an empty last segment.
std::vector<std::string> decodedSegments(std::string_view path) {
  std::vector<std::string> segments;
  path.remove_prefix(1);
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    std::optional<std::string> decoded = percentDecode(segment);
    segments.push_back(decoded ? std::move(*decoded) : std::string(segment));
    if (slash == std::string_view::npos) return segments;
    path.remove_prefix(slash + 1);
  }
}

/// How well a pattern of `wanted` segments takes `path`: -1 not at all; otherwise more for a
/// more specific pattern. An exact pattern beats every subtree pattern; a longer subtree beats
/// a shorter one.
long matchScore(const std::vector<std::string>& wanted, bool subtree,
                const std::vector<std::string>& path) {
  if (!subtree) return wanted == path ? std::numeric_limits<long>::max() : -1;
  if (path.size() <= wanted.size()) return -1;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (wanted[i] != path[i]) return -1;
  }
  return static_cast<long>(wanted.size());
}

/// The reply to a request for "*" (RFC 9110 7.1): only OPTIONS can mean the server itself.
void answerAsterisk(Response& response, const Request& request) {
  if (request.method == "OPTIONS") {
    response.setHeader("Content-Length", "0");
    return;
  }
  if (request.atLeast11()) response.setHeader("Connection", "close");
  response.setStatus(400);
}

}  // namespace

std::string cleanRequestPath(std::string_view escapedPath) {
  if (escapedPath.empty()) return "/";
  std::string rooted;
  if (escapedPath.front() != '/') rooted = "/";
  rooted += escapedPath;
  std::string cleaned = cfs::cleanPath(rooted);
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void Router::add(std::string pattern, Handler handler, ReadsFiles readsFiles) {
  // A pattern that is no absolute path takes nothing.
  if (pattern.empty() || pattern.front() != '/') return;
  Route route{decodedSegments(pattern), false, {std::move(handler), readsFiles}};
  // A pattern ending in "/" takes the subtree below it: its empty last segment is dropped.
  route.subtree = route.segments.back().empty();
  if (route.subtree) route.segments.pop_back();
  routes_.push_back(std::move(route));
}

const RouteHandler* Router::match(std::string_view escapedPath) const {
  if (escapedPath.empty() || escapedPath.front() != '/') return nullptr;
  const std::vector<std::string> segments = decodedSegments(escapedPath);
  const RouteHandler* best = nullptr;
  long bestScore = -1;
  for (const Route& route : routes_) {
    const long score = matchScore(route.segments, route.subtree, segments);
    if (score > bestScore) {
      best = &route.handler;
      bestScore = score;
    }
  }
  return best;
}

const RouteHandler* Router::route(Response& response, const Request& request) const {
  if (request.escapedPath == "*") {
    answerAsterisk(response, request);
    return nullptr;
  }
  // A CONNECT target is no resource path to tidy up, so it is matched as sent.
  if (request.method != "CONNECT") {
    std::string cleaned = cleanRequestPath(request.escapedPath);
    if (cleaned != request.escapedPath) {
      if (!request.rawQuery.empty()) {
        cleaned.push_back('?');
        cleaned += request.rawQuery;
      }
      cleaningRedirect(response, request.method, cleaned);
      return nullptr;
    }
  }
  const RouteHandler* handler = match(request.escapedPath);
  if (handler == nullptr) notFound(response);
  return handler;
}

}  // namespace cfs::http
