#include "common/path.hpp"

namespace cfs {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::string out;
  out.reserve(path.size());
  if (rooted) out.push_back('/');
  // `floor` is where ".." may no longer remove anything: after the root, or after
  // the leading ".." elements of a relative path.
  std::size_t floor = out.size();
  std::size_t i = 0;
  const std::size_t n = path.size();
  while (i < n) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && path[j] != '/') ++j;
    const std::string_view element = path.substr(i, j - i);
    i = j;
    if (element == ".") continue;
    if (element == "..") {
      if (out.size() > floor) {
        // Remove the last element together with the slash before it.
        std::size_t cut = out.size() - 1;
        while (cut > floor && out[cut] != '/') --cut;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        floor = out.size();
      }
      continue;
    }
    if (out.size() > (rooted ? 1u : 0u)) out.push_back('/');
    out += element;
  }
  if (out.empty()) return ".";
  return out;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  bool any = false;
  for (const std::string_view element : elements) {
    if (!any && element.empty()) continue;
    if (any) joined.push_back('/');
    joined += element;
    any = true;
  }
  if (!any) return {};
  return cleanPath(joined);
}

std::string parentDir(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace cfs
