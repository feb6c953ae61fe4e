/*
 * Builds and trims a line list out of one shared text and a vector of begin and end offsets into
 * it. Each append must extend both together.
 */
#include "status/line_list.hpp"

#include <algorithm>

namespace cfs {

LineList::LineList(std::initializer_list<std::string_view> lines) {
  std::size_t bytes = 0;
  for (const std::string_view line : lines) bytes += line.size();
  reserve(bytes, lines.size());
  for (const std::string_view line : lines) push_back(line);
}

void LineList::push_back(std::string_view line) {
  appendWritten([line](std::string& text) { text.append(line); });
}

// With 10 bytes already in text_, the run "ab\ncd\n" and line feeds {2, 5} give spans {10, 12} and
// {13, 15}; bytes after the last line feed are not copied.
void LineList::appendLines(std::string_view run, std::span<const std::size_t> lineFeeds) {
  if (lineFeeds.empty()) return;
  const std::size_t base = text_.size();
  text_.append(run.substr(0, lineFeeds.back() + 1));
  std::size_t begin = 0;
  for (const std::size_t lineFeed : lineFeeds) {
    spans_.push_back({base + begin, base + lineFeed});
    begin = lineFeed + 1;
  }
}

void LineList::reserve(std::size_t bytes, std::size_t lines) {
  text_.reserve(text_.size() + bytes + lines);
  spans_.reserve(spans_.size() + lines);
}

void LineList::keepLast(std::size_t count) {
  if (spans_.size() <= count) return;
  // Just the spans go: the dropped bytes stay in text_, so the remaining offsets still hold.
  spans_.erase(spans_.begin(), spans_.end() - static_cast<std::ptrdiff_t>(count));
}

bool operator==(const LineList& a, const LineList& b) noexcept {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace cfs
