#pragma once
// Hiding tokens in a run-log line that arrives in pieces, as a reply read from the log in blocks
// gets it, without ever holding the whole line.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace cfs {

/// The most bytes of a line a LineRedactor holds back between pieces: "eyJ" and 39 token
/// characters, a run that one more token character makes a token. The other text it may wait
/// on, the start of "--token" (at most 6 bytes), lies within such a run when one ends the piece.
inline constexpr std::size_t kMostHeldBytes = 42;

/// Redacts one line that arrives in pieces, with the same bytes as appendRedacted of the whole
/// line, holding back at most kMostHeldBytes bytes between pieces. Its memory is its own fixed
/// array, whatever the line's length; it allocates nothing but what it appends.
class LineRedactor {
 public:
  /// Appends to `out` the redacted bytes of `piece` that no later byte of the line can change,
  /// and holds back the rest. The line's own end (LF, and a CR before it) is never fed.
  void feed(std::string_view piece, std::string& out);
  /// The line ended: appends what was held back and makes the redactor ready for the next line.
  void finish(std::string& out);
  /// True once the line was cut at "--token": nothing more of it will be written.
  bool cut() const noexcept { return cut_; }

 private:
  /// Redacts `text`, which follows what was decided so far, into `out` as far as it is decided;
  /// returns where the undecided rest of `text` starts.
  std::size_t redactDecided(std::string_view text, std::string& out);
  void hold(std::string_view undecided) noexcept;

  std::array<char, kMostHeldBytes> held_{};
  std::size_t heldSize_ = 0;
  bool inToken_ = false;  // the last byte fed belongs to a token already replaced
  bool cut_ = false;
};

}  // namespace cfs
