#include "server/connection_memory.hpp"

#include <type_traits>

#include "server/slab.hpp"

namespace cfs::server {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kFromSlabs = false;
#else
constexpr bool kFromSlabs = true;
#endif

// Constant-initialised and never destroyed: no thread can find it not yet made or gone.
constinit SlabAllocator connectionSlabs(kSystemSlabs);
static_assert(std::is_trivially_destructible_v<SlabAllocator>);

}  // namespace

void* allocateConnectionBlock(std::size_t bytes) {
  if (!kFromSlabs || bytes > kLargestSlabBlock) return ::operator new(bytes);
  return connectionSlabs.allocate(bytes);
}

void freeConnectionBlock(void* block, std::size_t bytes) noexcept {
  if (!kFromSlabs || bytes > kLargestSlabBlock) return ::operator delete(block, bytes);
  connectionSlabs.deallocate(block);
}

}  // namespace cfs::server
