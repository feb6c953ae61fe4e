#include "status/line_redactor.hpp"

#include <algorithm>
#include <cassert>

#include "common/byte_set.hpp"
#include "status/redact.hpp"
#include "status/redaction_rule.hpp"

// Why so little is held back. The option cut looks at the text after token replacement, and
// neither "<" nor ">" stands in "--token", nor "--token" in "<token-redacted>", so the cut falls
// on a "--token" of the line that lies outside every token. Such a "--token" cannot reach into
// a token either: no end of "--token" is a start of "eyJ". And one inside a token lies within
// its run, as all seven of its characters are token characters. So a byte is decided once it
// is known to lie in a token or outside every one, and the only texts worth waiting on are a
// run after "eyJ" still shorter than a token's and a start of "eyJ" or "--token" at the end.

namespace cfs {
namespace {

constexpr std::size_t kNowhere = std::string_view::npos;

static_assert(kMostHeldBytes == kTokenPrefix.size() + kMinTokenTail - 1);
static_assert(kMostHeldBytes >= kTokenOption.size() - 1);

// The bytes with which a start of "eyJ" or "--token", short of the whole, can end.
constexpr ByteSet kSignStartEnds = byteSetOf("-tokey");

// The length of the longest end of text[from, size) that starts "eyJ" or "--token" without
// being all of it. Each last byte fits one start of the option ("-" two, "-" and "--"), and
// "e" and "y" fit "e" and "ey" of the prefix, which a start of the option outdoes.
std::size_t startOfSignAtEnd(std::string_view text, std::size_t from) noexcept {
  if (text.size() == from || !holds(kSignStartEnds, text.back())) return 0;
  const std::string_view rest = text.substr(from);
  const std::string_view optionStart = kTokenOption.substr(0, kTokenOption.size() - 1);
  const std::size_t at = optionStart.rfind(rest.back());
  if (at != kNowhere && rest.ends_with(optionStart.substr(0, at + 1))) return at + 1;
  if (rest.back() == '-') return 1;
  if (rest.ends_with(kTokenPrefix.substr(0, 2))) return 2;
  return rest.back() == kTokenPrefix.front() ? 1 : 0;
}

}  // namespace

std::size_t LineRedactor::redactDecided(std::string_view text, std::string& out) {
  std::size_t at = 0;
  if (inToken_) {
    at = tokenRunEnd(text, 0);
    if (at == text.size()) return at;
    inToken_ = false;
  }
  std::size_t copied = at;
  // The first "--token" that no token seen so far holds; an earlier one in a run too short to be
  // a token still counts.
  std::size_t option = findTokenOption(text, at);
  for (std::size_t prefix = findTokenPrefix(text, at); prefix < option;
       prefix = findTokenPrefix(text, at)) {
    const std::size_t tailStart = prefix + kTokenPrefix.size();
    const std::size_t end = tokenRunEnd(text, tailStart);
    if (end - tailStart >= kMinTokenTail) {
      out.append(text, copied, prefix - copied);
      out += kTokenReplacement;
      copied = at = end;
      if (end == text.size()) {
        inToken_ = true;
        return end;
      }
      if (option < end) option = findTokenOption(text, end);
    } else if (end == text.size()) {
      // The next piece may make the run long enough.
      out.append(text, copied, prefix - copied);
      return prefix;
    } else {
      // Too short, and so is every "eyJ" within it, whose run ends at the same byte.
      at = end;
    }
  }
  if (option != kNowhere) {
    out.append(text, copied, option - copied);
    out += kTokenOptionReplacement;
    cut_ = true;
    return text.size();
  }
  const std::size_t undecided = text.size() - startOfSignAtEnd(text, at);
  out.append(text, copied, undecided - copied);
  return undecided;
}

void LineRedactor::hold(std::string_view undecided) noexcept {
  assert(undecided.size() <= kMostHeldBytes);
  heldSize_ = std::min(undecided.size(), kMostHeldBytes);
  std::copy_n(undecided.data(), heldSize_, held_.data());
}

void LineRedactor::feed(std::string_view piece, std::string& out) {
  if (cut_ || piece.empty()) return;
  std::size_t from = 0;
  if (heldSize_ > 0) {
    // What was held back and the start of the piece, looked at as one text: with kMostHeldBytes
    // bytes of the piece, whatever stays undecided lies in the piece, or the piece is all taken.
    std::array<char, 2 * kMostHeldBytes> joined;
    const std::size_t held = heldSize_;
    const std::size_t taken = std::min(piece.size(), kMostHeldBytes);
    std::copy_n(held_.data(), held, joined.data());
    std::copy_n(piece.data(), taken, joined.data() + held);
    const std::string_view start(joined.data(), held + taken);
    const std::size_t undecided = redactDecided(start, out);
    heldSize_ = 0;
    if (cut_) return;
    if (taken == piece.size()) {
      hold(start.substr(undecided));
      return;
    }
    assert(undecided >= held);
    from = undecided < start.size() ? undecided - held : taken;
  }
  const std::string_view rest = piece.substr(from);
  hold(rest.substr(redactDecided(rest, out)));
}

void LineRedactor::finish(std::string& out) {
  if (!cut_ && heldSize_ > 0) {
    // Held bytes hold no token, as their run ends here too short; they may hold the option.
    const std::string_view held(held_.data(), heldSize_);
    const std::size_t option = held.find(kTokenOption);
    if (option == kNowhere) {
      out.append(held);
    } else {
      out.append(held, 0, option);
      out += kTokenOptionReplacement;
    }
  }
  heldSize_ = 0;
  inToken_ = false;
  cut_ = false;
}

}  // namespace cfs
