#pragma once
// Field values seen one byte at a time and trimmed of the blanks at both ends, as a whole value
// would be (OWS, RFC 9110 5.6.3), without keeping the value: a short one whole, to be compared
// with the few words whose meaning the server needs, and any one as a fingerprint, to be
// compared with another value.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/ascii.hpp"
#include "http/chars.hpp"

namespace cfs::http {

/// The trimmed value while it is at most kCapacity bytes long and holds no blank: enough to
/// tell the words and names the server looks for ("close", "100-continue", "Transfer-Encoding"),
/// none of which holds a blank or is any longer.
class ShortTrimmedValue {
 public:
  static constexpr std::size_t kCapacity = 24;

  void add(char c) noexcept {
    if (isBlank(c)) {
      // Blanks before the value are trimmed; blanks after it may still turn out to be inside.
      blankAfter_ = size_ > 0;
      return;
    }
    if (blankAfter_ || size_ == kCapacity) {
      spoiled_ = true;
      return;
    }
    bytes_[size_++] = c;
  }

  /// Whether the trimmed value is `word`, compared case-insensitively; `word` holds no blank
  /// and at most kCapacity bytes.
  bool equalsIgnoreCase(std::string_view word) const noexcept {
    return !spoiled_ && cfs::equalsIgnoreCase(std::string_view(bytes_.data(), size_), word);
  }

 private:
  std::array<char, kCapacity> bytes_{};
  std::uint8_t size_ = 0;
  bool blankAfter_ = false;  ///< blanks came after the last byte kept
  bool spoiled_ = false;     ///< longer than kCapacity, or a blank inside
};

/// The trimmed value as its length and a polynomial hash modulo 2^61 - 1 whose base is drawn
/// when the process starts: two different values of n bytes get the same fingerprint with odds
/// below n / 2^61, and no client can choose values that do, as no client knows the base.
class TrimmedValueFingerprint {
 public:
  void add(char c) noexcept;

  friend bool operator==(const TrimmedValueFingerprint& a,
                         const TrimmedValueFingerprint& b) noexcept {
    return a.length_ == b.length_ && a.hash_ == b.hash_;
  }

 private:
  std::uint64_t hash_ = 0;
  std::uint64_t length_ = 0;
  // Blanks after the last other byte: part of the value if another byte follows, else trimmed.
  std::uint64_t blanksHash_ = 0;
  std::uint64_t blanksPower_ = 1;  ///< the base to the power of the number of those blanks
  std::uint64_t blanks_ = 0;
};

}  // namespace cfs::http
