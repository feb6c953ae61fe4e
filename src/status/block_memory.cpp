#include "status/block_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <new>

#include "status/tail.hpp"

namespace cfs {

namespace {

// Blocks of the usual size kept for the reads that come next, shared by every thread: a
// steady load asks the allocator for none. A slot holds a block or null; taking one and giving
// one back cost one atomic operation each while the first slot tried serves. The slots need no
// destructor: a thread_local that has one makes the C library register it on the thread's first
// use, and glibc ends the process when it has no memory for that, on a thread just started for
// slow file work at the peak of a load; nor are they destroyed at exit, while a thread still
// held inside file work may give a block back.
constexpr std::size_t kKeptBlocks = 4;
constinit std::array<std::atomic<char*>, kKeptBlocks> keptBlocks{};

/// A kept block, or null when none is left.
char* takeKeptBlock() noexcept {
  for (std::atomic<char*>& slot : keptBlocks) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (char* kept = slot.exchange(nullptr, std::memory_order_acquire)) return kept;
  }
  return nullptr;
}

/// Keeps `block` in a free slot; false when none is free.
bool keepBlock(char* block) noexcept {
  for (std::atomic<char*>& slot : keptBlocks) {
    char* vacant = nullptr;
    if (slot.compare_exchange_strong(vacant, block, std::memory_order_release,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

}  // namespace

BlockMemory::BlockMemory(std::size_t size, bool first) : size_(size) {
  if (size == kTailBlockBytes && first) {
    bytes_ = takeKeptBlock();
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
      if (!keepBlock(bytes_)) delete[] bytes_;
      break;
    case Kind::Mapped:
      ::munmap(bytes_, size_);
      break;
    case Kind::Heap:
      delete[] bytes_;
      break;
  }
  bytes_ = nullptr;
}

}  // namespace cfs
