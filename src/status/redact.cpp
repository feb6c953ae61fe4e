#include "status/redact.hpp"

#include "status/redaction_rule.hpp"

namespace cfs {
static_assert(kTokenCompletion.size() == kMinTokenTail);

std::size_t findRedactionSign(std::string_view text, std::size_t sign, std::size_t from) noexcept {
  return sign == 0 ? findTokenPrefix(text, from) : findTokenOption(text, from);
}

namespace {

// Leftmost, greedy, non-overlapping matches of "eyJ" followed by 40 or more token characters,
// appended to `out`.
void replaceTokens(std::string_view line, std::size_t firstPrefix, std::string& out) {
  std::size_t copied = 0;
  for (std::size_t start = firstPrefix; start != std::string_view::npos;) {
    const std::size_t tailStart = start + kTokenPrefix.size();
    const std::size_t end = tokenRunEnd(line, tailStart);
    // A too short run also rules out every later "eyJ" inside it, as their runs end at the
    // same byte and are shorter still; so the search may go on from the run's end.
    if (end - tailStart >= kMinTokenTail) {
      out.append(line, copied, start - copied);
      out += kTokenReplacement;
      copied = end;
    }
    start = findTokenPrefix(line, end);
  }
  out.append(line, copied, line.size() - copied);
}

}  // namespace

void appendRedacted(std::string& out, std::string_view line) {
  // Most lines hold neither form: they are copied once and not scanned again. Replacing tokens
  // never makes a "--token" that was not there, so a line without one needs no cut.
  const std::size_t firstPrefix = findTokenPrefix(line, 0);
  const bool hasOption = findTokenOption(line, 0) != std::string_view::npos;
  const std::size_t start = out.size();
  if (firstPrefix == std::string_view::npos) {
    out.append(line);
  } else {
    replaceTokens(line, firstPrefix, out);
  }
  if (!hasOption) return;
  // A token may have swallowed the option text, so the cut looks at the replaced text.
  const std::size_t option = findTokenOption(std::string_view(out).substr(start), 0);
  if (option != std::string_view::npos) {
    out.resize(start + option);
    out += kTokenOptionReplacement;
  }
}

bool endsInTokenStart(std::string_view line) noexcept {
  // "eyJ" further back than this has 40 token characters after it when the run reaches the end.
  constexpr std::size_t kNear = kTokenPrefix.size() + kMinTokenTail - 1;
  std::size_t runStart = line.size();
  while (runStart > 0 && line.size() - runStart < kNear &&
         holds(kLogTokenChar, line[runStart - 1])) {
    --runStart;
  }
  return line.substr(runStart).find(kTokenPrefix) != std::string_view::npos;
}

std::string redact(std::string_view line) {
  std::string out;
  appendRedacted(out, line);
  return out;
}

}  // namespace cfs
