#pragma once
// The memory of the blocks a connection holds while it lives, its coroutine frames and the
// state of its socket operations: taken from slabs of their own (slab.hpp), so that a crowd of
// connections that leaves gives its memory back to the system, whatever else stays in the heap.
// Larger blocks, and every block in a build with AddressSanitizer, which then watches each
// block's lifetime, come from the heap.
//
// Any thread may take and free such blocks. The process-wide slabs are never destroyed: a
// thread held in file work when serving stops frees its blocks while the process ends.

#include <cstddef>
#include <new>

namespace cfs::server {

/// A block of `bytes` for a connection; throws std::bad_alloc when none can be had.
void* allocateConnectionBlock(std::size_t bytes);
/// Gives back a block of `bytes` from allocateConnectionBlock.
void freeConnectionBlock(void* block, std::size_t bytes) noexcept;

/// An allocator of connection blocks, for the handlers of socket operations: Asio allocates
/// an operation's state with the allocator its handler names.
template <typename T>
class ConnectionAllocator {
 public:
  using value_type = T;

  constexpr ConnectionAllocator() noexcept = default;
  template <typename U>
  constexpr ConnectionAllocator(const ConnectionAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    return static_cast<T*>(allocateConnectionBlock(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t count) noexcept {
    freeConnectionBlock(block, count * sizeof(T));
  }

  template <typename U>
  friend constexpr bool operator==(ConnectionAllocator, ConnectionAllocator<U>) noexcept {
    return true;
  }
};

}  // namespace cfs::server
