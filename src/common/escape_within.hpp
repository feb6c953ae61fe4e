#pragma once
// The writing loop of every escaper of this program: plain runs copied, the bytes an encoder
// flags replaced, within the room a batch has, resumable where it stopped.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/byte_scan.hpp"
#include "common/byte_set.hpp"

namespace cfs {

/// What an encoder writes for the flagged byte it was shown and the bytes after it.
struct EscapeStep {
  std::size_t length = 1;        ///< bytes of the text the step stands for
  std::string_view replacement;  ///< written in their place, unless they are kept
  bool kept = false;             ///< the bytes go out as they stand, after all
};

/// `length` bytes replaced by `replacement`.
constexpr EscapeStep replaceBytes(std::size_t length, std::string_view replacement) noexcept {
  return {length, replacement, false};
}

/// `length` bytes written as they stand, all of them or none.
constexpr EscapeStep keepBytes(std::size_t length) noexcept {
  return {length, {}, true};
}

/// Appends `text` from offset `from` on to `out`, each byte that `flagged` holds handed to
/// `stepAt(text, at)` for the EscapeStep to take there, while out.size() stays within `limit`
/// (which it must not pass on entry). A step that does not fit is left whole for the next call.
/// Returns the offset where it stopped, text.size() once all of it is written.
template <class StepAt>
std::size_t appendFlaggedWithin(std::string& out, std::string_view text, std::size_t from,
                                std::size_t limit, const ByteSet& flagged, StepAt stepAt) {
  std::size_t plainFrom = from;
  std::size_t at = from;
  for (;;) {
    // Only the bytes that may still fit are looked at, so that a long text written in many
    // calls is scanned once.
    const std::size_t room = limit - out.size() - (at - plainFrom);
    const std::size_t window = at + std::min(text.size() - at, room);
    const std::size_t found = findFlagged(text.substr(0, window), at, flagged);
    const std::size_t roomLeft = room - (found - at);
    at = found;
    if (at == window) break;
    const EscapeStep step = stepAt(text, at);
    if (step.kept) {
      // Kept bytes join the plain run, which is copied at the next replacement or at the end.
      if (step.length > roomLeft) break;
      at += step.length;
      continue;
    }
    if (step.replacement.size() > roomLeft) break;
    out.append(text, plainFrom, at - plainFrom);
    out.append(step.replacement);
    at += step.length;
    plainFrom = at;
  }
  out.append(text, plainFrom, at - plainFrom);
  return at;
}

}  // namespace cfs
