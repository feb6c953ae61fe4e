#include "status/fingerprint.hpp"

#include <array>
#include <cstddef>
#include <cstring>

namespace cfs {
namespace {

// Fletcher's sums over 64-bit words, in four lanes: per word one addition to a lane's sum and
// one to the sum of its sums, which makes the fingerprint depend on where each word stands. It
// costs a few additions per 32 bytes, vectorised by the compiler, so that a block read twice
// for a reply costs little beside copying it.
constexpr std::size_t kLanes = 4;
constexpr std::size_t kWordBytes = 8;
constexpr std::size_t kStepBytes = kLanes * kWordBytes;

std::uint64_t wordAt(const char* at) noexcept {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// A bijective mix of 64 bits (the finaliser of SplitMix64), so that nearby sums spread.
std::uint64_t mixed(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::uint64_t fingerprintOf(std::string_view bytes) noexcept {
  std::array<std::uint64_t, kLanes> sums{};
  std::array<std::uint64_t, kLanes> sumsOfSums{};
  const char* at = bytes.data();
  const std::size_t steps = bytes.size() / kStepBytes;
  for (std::size_t step = 0; step < steps; ++step, at += kStepBytes) {
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      sums[lane] += wordAt(at + lane * kWordBytes);
      sumsOfSums[lane] += sums[lane];
    }
  }
  // The last bytes, fewer than a step, as one word each, zero-filled; the length tells a block
  // from the same block with zero bytes added.
  const std::size_t rest = bytes.size() - steps * kStepBytes;
  for (std::size_t done = 0; done < rest; done += kWordBytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, at + done, rest - done < kWordBytes ? rest - done : kWordBytes);
    const std::size_t lane = done / kWordBytes;
    sums[lane] += word;
    sumsOfSums[lane] += sums[lane];
  }
  std::uint64_t fingerprint = mixed(bytes.size());
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    fingerprint = mixed(fingerprint ^ sums[lane]);
    fingerprint = mixed(fingerprint ^ sumsOfSums[lane]);
  }
  return fingerprint;
}

}  // namespace cfs
