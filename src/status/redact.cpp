#include "status/redact.hpp"

#include <array>
#include <cstring>

#include "common/byte_set.hpp"

namespace cfs {
namespace {

// token-char = ALPHA / DIGIT / "_" / "+" / "\" / "/" / "=" / "." / "-"
// Any other byte, every byte of a non-ASCII character included, ends a run.
constexpr ByteSet kLogTokenChar = alphanumericAnd("_+\\/=.-");

// An encoded token: this prefix, then at least kMinTokenTail token characters.
constexpr std::string_view kTokenPrefix = "eyJ";
constexpr std::size_t kMinTokenTail = 40;
constexpr std::string_view kTokenReplacement = "<token-redacted>";

// Whatever follows this option text on a line may be the token in clear.
constexpr std::string_view kTokenOption = "--token";
constexpr std::string_view kTokenOptionReplacement = "--token <redacted>";

std::size_t tokenRunEnd(std::string_view line, std::size_t from) noexcept {
  while (from < line.size() && holds(kLogTokenChar, line[from])) ++from;
  return from;
}

// Finds `needle` in `text` at or after `from` by looking for its byte at `anchor`, a byte that
// log lines seldom hold ("J", "k"): memchr then skips most of the line at once, where a search
// for the needle's first byte would stop at every "e" or "-".
std::size_t findAnchored(std::string_view text, std::string_view needle, std::size_t anchor,
                         std::size_t from) noexcept {
  std::size_t at = from + anchor;
  while (at < text.size()) {
    const void* hit = std::memchr(text.data() + at, needle[anchor], text.size() - at);
    if (hit == nullptr) return std::string_view::npos;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    const std::size_t start = at - anchor;
    if (text.substr(start, needle.size()) == needle) return start;
    ++at;
  }
  return std::string_view::npos;
}

static_assert(kRedactionSigns[0] == kTokenPrefix && kRedactionSigns[1] == kTokenOption);
static_assert(kTokenCompletion.size() == kMinTokenTail);

// The byte of each sign that log lines seldom hold.
constexpr std::array<std::size_t, 2> kSignAnchors = {2, 4};

}  // namespace

std::size_t findRedactionSign(std::string_view text, std::size_t sign, std::size_t from) noexcept {
  return findAnchored(text, kRedactionSigns[sign], kSignAnchors[sign], from);
}

namespace {

std::size_t findTokenPrefix(std::string_view line, std::size_t from) noexcept {
  return findRedactionSign(line, 0, from);
}

std::size_t findTokenOption(std::string_view line) noexcept {
  return findRedactionSign(line, 1, 0);
}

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
  const bool hasOption = findTokenOption(line) != std::string_view::npos;
  const std::size_t start = out.size();
  if (firstPrefix == std::string_view::npos) {
    out.append(line);
  } else {
    replaceTokens(line, firstPrefix, out);
  }
  if (!hasOption) return;
  // A token may have swallowed the option text, so the cut looks at the replaced text.
  const std::size_t option = findTokenOption(std::string_view(out).substr(start));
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
