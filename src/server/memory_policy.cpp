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

CrowdHeapRelease& processHeapRelease() noexcept {
  static CrowdHeapRelease release(processHeap(), kIdleHeapAllowance);
  return release;
}

/// Whether a crowd that was `before` at the last release has shrunk to half of it with `now`.
bool halvedSince(int before, int now) noexcept {
  return before >= kSmallestCrowd && now * 2 <= before;
}

}  // namespace

void CrowdCount::joined() noexcept {
  const int count = now_.fetch_add(1, std::memory_order_relaxed) + 1;
  int peak = peak_.load(std::memory_order_relaxed);
  while (count > peak && !peak_.compare_exchange_weak(peak, count, std::memory_order_relaxed)) {
  }
}

bool CrowdCount::left() noexcept {
  const int count = now_.fetch_sub(1, std::memory_order_acq_rel) - 1;
  int peak = peak_.load(std::memory_order_relaxed);
  // The most since the last half starts again from here; of two threads that find the same
  // half, one answers true.
  while (peak >= kSmallestCrowd && count * 2 <= peak) {
    if (peak_.compare_exchange_weak(peak, count, std::memory_order_relaxed)) {
      shrinking_.store(count > 0, std::memory_order_relaxed);
      return true;
    }
  }
  // The last member of a crowd that was answered for on its way down.
  return count == 0 && shrinking_.exchange(false, std::memory_order_relaxed);
}

void CrowdHeapRelease::busyEnded() noexcept {
  if (busy_.left()) lookAtHeap();
}

void CrowdHeapRelease::connectionClosed() noexcept {
  if (connections_.left()) lookAtHeap();
}

void CrowdHeapRelease::lookAtHeap() noexcept {
  // Another thread that found a crowd halved a moment later finds the same heap.
  const std::unique_lock lock(looking_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const int busy = busy_.now();
  const int connections = connections_.now();
  // A crowd counted at the last release that has halved since has freed pages which that
  // release found in use: they show as no growth.
  const bool crowdLeft =
      halvedSince(busyAtRelease_, busy) || halvedSince(connectionsAtRelease_, connections);
  const std::size_t resident = heap_.residentBytes();
  const std::size_t growth =
      resident > residentAfterRelease_ ? resident - residentAfterRelease_ : 0;
  if (growth <= allowance_ && !crowdLeft) return;
  // Under steady concurrent load crowds halve again and again, and a release each time would
  // have the next requests fault the same pages in again: releases come kReleaseSpacing apart,
  // unless a crowd has grown the heap far more, or has left since the last release.
  const std::chrono::milliseconds now = heap_.now();
  if (released_ && now - lastRelease_ < kReleaseSpacing && growth <= allowance_ * kCrowdGrowth &&
      !crowdLeft) {
    return;
  }
  heap_.release();
  residentAfterRelease_ = heap_.residentBytes();
  busyAtRelease_ = busy;
  connectionsAtRelease_ = connections;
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
  processHeapRelease().busyBegan();
}

BusyConnection::~BusyConnection() {
  processHeapRelease().busyEnded();
}

OpenConnection::OpenConnection() noexcept {
  processHeapRelease().connectionOpened();
}

OpenConnection::~OpenConnection() {
  processHeapRelease().connectionClosed();
}

}  // namespace cfs::server
