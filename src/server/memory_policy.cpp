#include "server/memory_policy.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

namespace cfs::server {

namespace {

/// Blocks from this size on are mapped on their own; below it they come from the heap.
constexpr int kMmapThresholdBytes = 1 << 20;
/// Free bytes at the top of the heap beyond which free() gives them back.
constexpr int kTrimThresholdBytes = 2 << 20;

// Where the heap began to grow from once the program's own start-up was done: the pages below
// are start-up allocations, which stay, so leaving them out changes no growth.
const std::uintptr_t breakAtStart = reinterpret_cast<std::uintptr_t>(::sbrk(0));

std::size_t residentHeapBytes() noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
  std::uintptr_t at = breakAtStart & ~(page - 1);
  std::size_t resident = 0;
  // mincore reports one byte per page; a few calls cover a heap of many MiB.
  std::array<unsigned char, 4096> pages;
  while (at < end) {
    const std::size_t count = std::min<std::uintptr_t>((end - at + page - 1) / page, pages.size());
    // The range is the one mapping the break grows; mincore fails on it only when the kernel
    // is out of memory for its own work, and the heap then counts no further.
    if (::mincore(reinterpret_cast<void*>(at), count * page, pages.data()) != 0) break;
    for (std::size_t i = 0; i < count; ++i) resident += (pages[i] & 1U) * page;
    at += count * page;
  }
  return resident;
}

void trimHeap() noexcept {
  // Besides cutting the top of the heap, this hands every whole free page inside it back with
  // madvise: the pages stay mapped, and the next write to one finds a zeroed page.
  ::malloc_trim(0);
}

std::chrono::milliseconds steadyNow() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

IdleHeapRelease& processHeapRelease() noexcept {
  static IdleHeapRelease release(processHeap(), kIdleHeapAllowance);
  return release;
}

}  // namespace

void IdleHeapRelease::opened() noexcept {
  if (open_.fetch_add(1, std::memory_order_relaxed) > 0) {
    crowded_.store(true, std::memory_order_relaxed);
  }
}

void IdleHeapRelease::closed() noexcept {
  if (open_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      crowded_.exchange(false, std::memory_order_relaxed)) {
    lookAtHeap();
  }
}

void IdleHeapRelease::lookAtHeap() noexcept {
  // Another thread that found the server idle a moment later finds the same heap.
  const std::unique_lock lock(looking_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const std::size_t resident = heap_.residentBytes();
  if (resident <= residentAfterRelease_) return;
  const std::size_t growth = resident - residentAfterRelease_;
  if (growth <= allowance_) return;
  // Under steady concurrent load the busy count falls to zero between requests again and
  // again, and a release each time would have the next requests fault the same pages in
  // again: releases come kReleaseSpacing apart, unless a crowd has grown the heap far more.
  const std::chrono::milliseconds now = heap_.now();
  if (released_ && now - lastRelease_ < kReleaseSpacing && growth <= allowance_ * kCrowdGrowth) {
    return;
  }
  heap_.release();
  residentAfterRelease_ = heap_.residentBytes();
  lastRelease_ = now;
  released_ = true;
}

void applyHeapSettings() noexcept {
  ::mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes);
  ::mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes);
  ::mallopt(M_ARENA_MAX, 1);
}

HeapPages processHeap() noexcept {
  return {residentHeapBytes, trimHeap, steadyNow};
}

BusyConnection::BusyConnection() noexcept {
  processHeapRelease().opened();
}

BusyConnection::~BusyConnection() {
  processHeapRelease().closed();
}

}  // namespace cfs::server
