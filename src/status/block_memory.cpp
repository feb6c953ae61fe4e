/*
 * Chooses where a block's memory comes from by its size and position in the read, and records that
 * choice so release() returns it the same way.
 */
#include "status/block_memory.hpp"

#include <sys/mman.h>

#include <new>

#include "common/kept_slots.hpp"
#include "status/tail.hpp"

namespace cfs {

namespace {

/// Blocks of the usual size kept for the reads that come next.
constinit KeptSlots<char, 4> keptBlocks;

}  // namespace

BlockMemory::BlockMemory(std::size_t size, bool first) : size_(size) {
  if (size == kTailBlockBytes && first) {
    bytes_ = keptBlocks.take();
    if (bytes_ == nullptr) bytes_ = new char[size];
    kind_ = Kind::Kept;
  } else if (size == kTailBlockBytes) {
    void* mapped =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    bytes_ = static_cast<char*>(mapped);
    kind_ = Kind::Mapped;
  } else {
    bytes_ = new char[size];
    kind_ = Kind::Heap;
  }
}

void BlockMemory::release() noexcept {
  if (bytes_ == nullptr) return;
  switch (kind_) {
    case Kind::Kept:
      // A block that keep() declines is still owned here and came from new[], so delete[] frees
      // it.
      if (!keptBlocks.keep(bytes_)) delete[] bytes_;
      break;
    case Kind::Mapped:
      ::munmap(bytes_, size_);
      break;
    case Kind::Heap:
      delete[] bytes_;
      break;
  }
  // Cleared so that a second release(), such as the destructor's after an explicit one, does
  // nothing.
  bytes_ = nullptr;
}

}  // namespace cfs
