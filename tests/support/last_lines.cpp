/*
 * Computes the expected tail of a log by splitting the whole text, and makes random logs to try it
 * on.
 */
#include "support/last_lines.hpp"

namespace cfs::testing {

std::vector<std::string> lastLines(std::string_view content, long long n) {
  if (n <= 0) return {};
  std::string joined;
  for (std::size_t at = 0; at < content.size(); ++at) {
    // Only a CR directly before LF goes, so "a\r\r\n" keeps one CR.
    if (content[at] == '\r' && at + 1 < content.size() && content[at + 1] == '\n') continue;
    joined += content[at];
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t lf; (lf = joined.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(joined.substr(start, lf - start));
  }
  lines.push_back(joined.substr(start));
  // At most one empty piece is dropped: "a\n\n" gives "a" and "", while empty content gives no
  // lines.
  if (lines.back().empty()) lines.pop_back();
  if (lines.size() > static_cast<std::size_t>(n)) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
  }
  return lines;
}

std::string randomLog(std::mt19937& random, std::span<const std::string_view> pieces,
                      int mostPieces) {
  std::uniform_int_distribution<int> pieceCount(0, mostPieces);
  // The bounds are inclusive: the two indexes past the end of `pieces` choose the long line and
  // the token run.
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() + 1);
  std::string log;
  const int count = pieceCount(random);
  for (int i = 0; i < count; ++i) {
    const std::size_t which = pick(random);
    if (which == pieces.size()) {
      log += std::string(150, 'L');
    } else if (which == pieces.size() + 1) {
      log += std::string(45, 'T');
    } else {
      log += pieces[which];
    }
  }
  return log;
}

}  // namespace cfs::testing
