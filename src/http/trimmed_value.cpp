#include "http/trimmed_value.hpp"

#include <sys/random.h>

#include <chrono>

namespace cfs::http {

namespace {

constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

/// a * b modulo 2^61 - 1, for a and b below it, in 64-bit arithmetic only, as 32-bit targets
/// have no wider integer: 2^64 is 8 and 2^61 is 1 modulo 2^61 - 1.
std::uint64_t multiply(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t aHigh = a >> 32, aLow = a & 0xffffffffu;
  const std::uint64_t bHigh = b >> 32, bLow = b & 0xffffffffu;
  const std::uint64_t high = aHigh * bHigh;                  // below 2^58, times 2^64
  const std::uint64_t middle = aHigh * bLow + aLow * bHigh;  // below 2^62, times 2^32
  const std::uint64_t low = aLow * bLow;                     // below 2^64
  std::uint64_t sum = (high << 3) + (middle >> 29) + ((middle & ((1u << 29) - 1)) << 32) +
                      (low >> 61) + (low & kModulus);
  sum = (sum & kModulus) + (sum >> 61);
  sum = (sum & kModulus) + (sum >> 61);
  return sum >= kModulus ? sum - kModulus : sum;
}

std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t sum = a + b;
  return sum >= kModulus ? sum - kModulus : sum;
}

/// The base of every fingerprint, drawn once: from the kernel's random source, or from the
/// clock and an address where that fails, which still leaves a client nothing to read it from.
std::uint64_t drawBase() noexcept {
  std::uint64_t drawn = 0;
  if (::getrandom(&drawn, sizeof drawn, GRND_NONBLOCK) != sizeof drawn) {
    static const char here = 0;
    drawn =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
            0x9e3779b97f4a7c15u ^
        reinterpret_cast<std::uintptr_t>(&here);
  }
  // Far from 0 and 1, whose powers repeat.
  return (drawn % (kModulus - 512)) + 256;
}

std::uint64_t base() noexcept {
  static const std::uint64_t kBase = drawBase();
  return kBase;
}

std::uint64_t append(std::uint64_t hash, char c) noexcept {
  return add(multiply(hash, base()), static_cast<unsigned char>(c) + std::uint64_t{1});
}

}  // namespace

void TrimmedValueFingerprint::add(char c) noexcept {
  if (isBlank(c)) {
    if (length_ == 0) return;  // before the value: trimmed
    blanksHash_ = append(blanksHash_, c);
    blanksPower_ = multiply(blanksPower_, base());
    ++blanks_;
    return;
  }
  if (blanks_ > 0) {
    // The blanks were inside the value after all.
    hash_ = http::add(multiply(hash_, blanksPower_), blanksHash_);
    length_ += blanks_;
    blanksHash_ = 0;
    blanksPower_ = 1;
    blanks_ = 0;
  }
  hash_ = append(hash_, c);
  ++length_;
}

}  // namespace cfs::http
