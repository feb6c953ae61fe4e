#pragma once
// Small blocks kept apart from the heap, in slabs that go back to the system as soon as the
// last block in them is freed.
//
// glibc's heap gives back only whole free pages. A connection's coroutine frames and socket
// operations lie in the heap between blocks that outlive it (Asio keeps the state of every
// descriptor it has registered for good, to reuse it), so after thousands of connections have
// left nearly every page still holds a block, and their memory stays. A slab holds blocks of
// one size only, and only such blocks: once the connections whose blocks it held have ended,
// it is empty and unmapped, wherever the rest of the heap stands.
//
// Each size is taken under its own spin lock, so that any serving thread may allocate and free
// (a frame made on the main thread may end on a file thread). A slab that empties while it is
// the only one of its size with room stays, so that a request that takes and frees a block at
// a slab's edge maps nothing; every other slab that empties is unmapped at once. So a size
// keeps one slab at most that holds no block.

#include <array>
#include <atomic>
#include <cstddef>

#include "server/spin_lock.hpp"

namespace cfs::server {

/// Where slabs come from and go back to.
struct SlabSource {
  /// kSlabBytes of zeroed memory aligned to kSlabBytes; null when none can be had.
  void* (*map)() noexcept;
  void (*unmap)(void* slab) noexcept;
};

/// Slabs mapped and unmapped with mmap.
void* mapSystemSlab() noexcept;
void unmapSystemSlab(void* slab) noexcept;
inline constexpr SlabSource kSystemSlabs{mapSystemSlab, unmapSystemSlab};

/// Bytes of a slab, and of its alignment: a block's slab is found from its address.
inline constexpr std::size_t kSlabBytes = 16 * 1024;
/// Sizes are rounded up to a multiple of this, which is also the alignment of every block.
inline constexpr std::size_t kSlabGrain = 16;
/// The largest block a slab holds; larger ones are the caller's to take from the heap.
inline constexpr std::size_t kLargestSlabBlock = 1024;

class SlabAllocator {
 public:
  explicit constexpr SlabAllocator(SlabSource source) noexcept : source_(source) {}
  SlabAllocator(const SlabAllocator&) = delete;
  SlabAllocator& operator=(const SlabAllocator&) = delete;

  /// A block of `bytes`, at most kLargestSlabBlock; throws std::bad_alloc when a slab is
  /// needed and none can be had.
  void* allocate(std::size_t bytes);
  /// Gives back a block from allocate(); its slab is unmapped when this empties it, unless it
  /// is the last slab of its size with free blocks.
  void deallocate(void* block) noexcept;
  /// Slabs mapped now.
  int slabsMapped() const noexcept;

 private:
  struct Slab;
  struct Size {
    SpinLock lock;
    /// Slabs of this size with a free block, the one most recently freed into first.
    Slab* withRoom = nullptr;
  };
  static constexpr std::size_t kSizes = kLargestSlabBlock / kSlabGrain;

  Slab* newSlab(std::size_t sizeIndex);

  SlabSource source_;
  std::array<Size, kSizes> sizes_{};
  std::atomic<int> mapped_{0};
};

}  // namespace cfs::server
