#include "server/slab.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

namespace cfs::server {

/// The head of every slab, at its start. Blocks never handed out are taken from `untouched`
/// on, so that a slab's pages are written only as its blocks are first used.
struct SlabAllocator::Slab {
  Slab* previous;
  Slab* next;
  /// Blocks freed and not taken again, each holding the address of the next.
  void* freed;
  std::byte* untouched;
  int used;
  int capacity;
  std::size_t sizeIndex;
};

namespace {

/// Room for the head before the first block, a multiple of every block's alignment.
constexpr std::size_t kHeadBytes = 64;

std::size_t blockBytes(std::size_t sizeIndex) noexcept {
  return (sizeIndex + 1) * kSlabGrain;
}

}  // namespace

void* mapSystemSlab() noexcept {
  // Twice the size, then the ends cut off, leaves a slab on its own alignment.
  void* mapped =
      ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t slab = (start + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (slab > start) ::munmap(mapped, slab - start);
  const std::uintptr_t after = slab + kSlabBytes;
  const std::uintptr_t end = start + 2 * kSlabBytes;
  if (end > after) ::munmap(reinterpret_cast<void*>(after), end - after);
  return reinterpret_cast<void*>(slab);
}

void unmapSystemSlab(void* slab) noexcept {
  ::munmap(slab, kSlabBytes);
}

SlabAllocator::Slab* SlabAllocator::newSlab(std::size_t sizeIndex) {
  static_assert(sizeof(Slab) <= kHeadBytes && kHeadBytes % kSlabGrain == 0);
  void* memory = source_.map();
  if (memory == nullptr) throw std::bad_alloc();
  mapped_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t bytes = blockBytes(sizeIndex);
  return ::new (memory) Slab{.previous = nullptr,
                             .next = nullptr,
                             .freed = nullptr,
                             .untouched = static_cast<std::byte*>(memory) + kHeadBytes,
                             .used = 0,
                             .capacity = static_cast<int>((kSlabBytes - kHeadBytes) / bytes),
                             .sizeIndex = sizeIndex};
}

void* SlabAllocator::allocate(std::size_t bytes) {
  const std::size_t sizeIndex = bytes == 0 ? 0 : (bytes - 1) / kSlabGrain;
  Size& size = sizes_[sizeIndex];
  const std::lock_guard lock(size.lock);
  Slab* slab = size.withRoom;
  if (slab == nullptr) {
    // Mapping under the lock keeps the lists simple; it comes once per slab of blocks.
    slab = newSlab(sizeIndex);
    size.withRoom = slab;
  }
  void* block = slab->freed;
  if (block != nullptr) {
    slab->freed = *static_cast<void**>(block);
  } else {
    block = slab->untouched;
    slab->untouched += blockBytes(sizeIndex);
  }
  if (++slab->used == slab->capacity) {
    // Full: out of the list until a block of it is freed.
    size.withRoom = slab->next;
    if (slab->next != nullptr) slab->next->previous = nullptr;
    slab->next = nullptr;
  }
  return block;
}

void SlabAllocator::deallocate(void* block) noexcept {
  auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(kSlabBytes - 1));
  Size& size = sizes_[slab->sizeIndex];
  {
    const std::lock_guard lock(size.lock);
    *static_cast<void**>(block) = slab->freed;
    slab->freed = block;
    if (slab->used-- == slab->capacity) {
      // Was full: it has room again, and is the first to be taken from.
      slab->previous = nullptr;
      slab->next = size.withRoom;
      if (size.withRoom != nullptr) size.withRoom->previous = slab;
      size.withRoom = slab;
    }
    // An empty slab stays while it is the only one of its size with room.
    if (slab->used > 0 || (slab->previous == nullptr && slab->next == nullptr)) return;
    if (slab->previous != nullptr) {
      slab->previous->next = slab->next;
    } else {
      size.withRoom = slab->next;
    }
    if (slab->next != nullptr) slab->next->previous = slab->previous;
  }
  // Out of every list: unmapped without holding the lock.
  source_.unmap(slab);
  mapped_.fetch_sub(1, std::memory_order_relaxed);
}

int SlabAllocator::slabsMapped() const noexcept {
  return mapped_.load(std::memory_order_relaxed);
}

}  // namespace cfs::server
