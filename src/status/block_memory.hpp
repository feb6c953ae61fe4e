#pragma once
// Memory for the blocks that the tail reads from the end of a file.

#include <cstddef>
#include <utility>

namespace cfs {

// Memory for one block read from the end of a file. The first block of a read is a kept one,
// or one from the heap that is kept afterwards; any further block of a long tail is mapped on
// its own and unmapped as soon as its lines are taken, so that the blocks go back to the system
// while the lines are copied out, instead of staying in the heap beside them.
class BlockMemory {
 public:
  BlockMemory() noexcept = default;
  /// A block of `size` bytes; `first` for the first block of a read. Throws std::bad_alloc.
  BlockMemory(std::size_t size, bool first);
  BlockMemory(BlockMemory&& other) noexcept
      : bytes_(std::exchange(other.bytes_, nullptr)), size_(other.size_), kind_(other.kind_) {}
  BlockMemory& operator=(BlockMemory&& other) noexcept {
    std::swap(bytes_, other.bytes_);
    std::swap(size_, other.size_);
    std::swap(kind_, other.kind_);
    return *this;
  }
  ~BlockMemory() { release(); }

  char* get() const noexcept { return bytes_; }

  /// Gives the memory back: a block of the usual size to the kept ones while there is room,
  /// the others to the system.
  void release() noexcept;

 private:
  enum class Kind { Kept, Mapped, Heap };

  char* bytes_ = nullptr;
  std::size_t size_ = 0;
  Kind kind_ = Kind::Heap;
};

}  // namespace cfs
