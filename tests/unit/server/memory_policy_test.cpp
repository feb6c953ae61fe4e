#include "server/memory_policy.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace cfs::server {
namespace {

constexpr std::size_t kAllowance = 1000;

// A heap whose resident bytes the test sets, and which a release leaves at kLeftByRelease.
constexpr std::size_t kLeftByRelease = 300;
std::size_t fakeResident = 0;
int releases = 0;
std::chrono::milliseconds fakeNow{0};
HeapPages fakeHeap() {
  return {[]() noexcept { return fakeResident; },
          []() noexcept {
            ++releases;
            fakeResident = kLeftByRelease;
          },
          []() noexcept { return fakeNow; }};
}

// 'o' makes a connection busy, 'c' lets one fall idle, 't' lets a second pass, and a number
// sets the heap's resident bytes.
void play(IdleHeapRelease& idle, std::string_view script) {
  std::size_t at = 0;
  while (at < script.size()) {
    const char step = script[at];
    if (step == 'o') idle.opened();
    if (step == 'c') idle.closed();
    if (step == 't') fakeNow += std::chrono::seconds(1);
    if (step >= '0' && step <= '9') {
      const std::size_t end = script.find_first_not_of("0123456789", at);
      fakeResident = std::strtoull(std::string(script.substr(at, end - at)).c_str(), nullptr, 10);
      at = end == std::string_view::npos ? script.size() : end;
      continue;
    }
    ++at;
  }
}

TEST(IdleHeapRelease, ReleasesWhenIdleAfterACrowdHasGrownTheHeap) {
  struct Case {
    const char* name;
    const char* script;
    int releases;
  };
  const Case cases[] = {
      {"one connection at a time, however large the heap", "5000 oc oc oc", 0},
      {"idle after two at once, grown beyond the allowance", "oo 1001 cc", 1},
      {"grown by the allowance exactly", "oo 1000 cc", 0},
      {"not idle while one is still open", "ooo 5000 cc", 0},
      {"growth counts from what the release left", "oo 5000 cc t oo 1300 cc oo 1301 cc", 2},
      {"a second release within a second waits for a crowd's growth",
       "oo 5000 cc oo 2000 cc oo 16300 cc oo 16301 cc", 2},
      {"a second release once a second has passed", "oo 5000 cc oo 2000 cc t oo cc", 2},
      {"one look for each crowd", "oo 5000 cc 5000 oc oc", 1},
      {"each idle moment after a crowd looks again", "oo 900 cc oo 1500 c o cc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeResident = 0;
    releases = 0;
    fakeNow = std::chrono::milliseconds{0};
    IdleHeapRelease idle(fakeHeap(), kAllowance);
    play(idle, c.script);
    EXPECT_EQ(releases, c.releases);
  }
}

// Whether MADV_DONTNEED gives a page back in this process: emulators may ignore it.
bool pagesCanBeGivenBack() {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return false;
  volatile char* byte = static_cast<char*>(mapped);
  *byte = 1;
  const bool givenBack = ::madvise(mapped, page, MADV_DONTNEED) == 0 && *byte == 0;
  ::munmap(mapped, page);
  return givenBack;
}

TEST(ProcessHeap, GivesBackThePagesABurstLeftBelowLiveMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers allocate outside the heap";
#endif
  if (!pagesCanBeGivenBack()) GTEST_SKIP() << "madvise gives no page back here";
  constexpr std::size_t kBlocks = 64;
  constexpr std::size_t kBlockBytes = 16 * 1024;
  const HeapPages heap = processHeap();
  std::vector<void*> burst;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    void* block = std::malloc(kBlockBytes);
    ASSERT_NE(block, nullptr);
    for (std::size_t at = 0; at < kBlockBytes; at += 512)
      static_cast<volatile char*>(block)[at] = 1;
    burst.push_back(block);
  }
  // The last block stays, as memory allocated late in a burst does, so that the others lie
  // below it and freeing them cannot simply lower the top of the heap.
  for (std::size_t i = 0; i + 1 < kBlocks; ++i) std::free(burst[i]);
  const std::size_t held = heap.residentBytes();
  heap.release();
  const std::size_t left = heap.residentBytes();
  std::free(burst.back());
  EXPECT_GE(held, left + (kBlocks - 1) * kBlockBytes * 3 / 4);
}

}  // namespace
}  // namespace cfs::server
