#pragma once
// A short fingerprint of a block of a file, taken when the block is first read and taken again
// when it is read once more: a block whose bytes changed in between gets another one.

#include <cstdint>
#include <string_view>

namespace cfs {

/// A 64-bit fingerprint of `bytes`: equal bytes give equal fingerprints, and bytes changed by a
/// rewrite of the file give another one but with a chance of 2^-64 or so. Not meant to resist a
/// writer that aims at a collision: it guards against a file rewritten under a reply, not an
/// attacker.
std::uint64_t fingerprintOf(std::string_view bytes) noexcept;

}  // namespace cfs
