#include <array>

#include "status/tail.hpp"

namespace cfs {
namespace {

// token-char = ALPHA / DIGIT / "_" / "+" / "\" / "/" / "=" / "." / "-"
// Any other byte, every byte of a non-ASCII character included, ends a run.
constexpr std::array<bool, 256> makeTokenTable() {
  std::array<bool, 256> table{};
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (const char c : {'_', '+', '\\', '/', '=', '.', '-'})
    table[static_cast<unsigned char>(c)] = true;
  return table;
}
constexpr std::array<bool, 256> kTokenChar = makeTokenTable();

// An encoded token: this prefix, then at least kMinTokenTail token characters.
constexpr std::string_view kTokenPrefix = "eyJ";
constexpr std::size_t kMinTokenTail = 40;
constexpr std::string_view kTokenReplacement = "<token-redacted>";

// Whatever follows this option text on a line may be the token in clear.
constexpr std::string_view kTokenOption = "--token";
constexpr std::string_view kTokenOptionReplacement = "--token <redacted>";

std::size_t tokenRunEnd(std::string_view line, std::size_t from) noexcept {
  while (from < line.size() && kTokenChar[static_cast<unsigned char>(line[from])]) ++from;
  return from;
}

// Leftmost, greedy, non-overlapping matches of "eyJ" followed by 40 or more token characters.
std::string replaceTokens(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t copied = 0;
  std::size_t searchFrom = 0;
  for (;;) {
    const std::size_t start = line.find(kTokenPrefix, searchFrom);
    if (start == std::string_view::npos) break;
    const std::size_t tailStart = start + kTokenPrefix.size();
    const std::size_t end = tokenRunEnd(line, tailStart);
    // A too short run also rules out every later "eyJ" inside it, as their runs end at the
    // same byte and are shorter still; so the search may go on from the run's end.
    searchFrom = end;
    if (end - tailStart < kMinTokenTail) continue;
    out.append(line, copied, start - copied);
    out += kTokenReplacement;
    copied = end;
  }
  out.append(line, copied, line.size() - copied);
  return out;
}

}  // namespace

std::string redact(std::string_view line) {
  std::string out = replaceTokens(line);
  const std::size_t option = out.find(kTokenOption);
  if (option != std::string::npos) {
    out.resize(option);
    out += kTokenOptionReplacement;
  }
  return out;
}

}  // namespace cfs
