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

// 'o' makes a connection busy and 'c' lets one fall idle, 'O' opens a connection and 'C'
// closes one, 't' lets a second pass, and a number sets the heap's resident bytes.
void play(CrowdHeapRelease& crowds, std::string_view script) {
  std::size_t at = 0;
  while (at < script.size()) {
    const char step = script[at];
    if (step == 'o') crowds.busyBegan();
    if (step == 'c') crowds.busyEnded();
    if (step == 'O') crowds.connectionOpened();
    if (step == 'C') crowds.connectionClosed();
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

TEST(CrowdHeapRelease, ReleasesOnceACrowdHasHalvedAfterGrowingTheHeap) {
  struct Case {
    const char* name;
    const char* script;
    int releases;
  };
  const Case cases[] = {
      {"one connection at a time, however large the heap", "5000 oc oc oc", 0},
      {"three at once are no crowd", "ooo 50000 ccc", 0},
      {"four at once, grown beyond the allowance: looked at once two are left", "oooo 1001 cc", 1},
      {"grown by the allowance exactly", "oooo 1000 cccc", 0},
      {"a crowd that leaves beside a connection that stays", "o oooo 5000 cccc", 1},
      {"connections that leave are a crowd too", "OOOO 5000 CC", 1},
      {"a crowd that halves again after a release frees its pages without growth",
       "oooooooo 50000 cccc cc", 2},
      {"the last one of a crowd to leave is looked at too", "oooo 900 cc 1500 cc", 1},
      {"growth counts from what the release left", "oooo 5000 cccc t oooo 1300 cccc oooo 1301 cccc",
       2},
      {"a second release within a second waits for a crowd's growth",
       "oooo 5000 cccc oooo 2000 cccc oooo 16300 cccc oooo 16301 cccc", 2},
      {"a second release once a second has passed", "oooo 5000 cccc oooo 2000 cccc t oooo cccc", 2},
      {"each halving looks again, and releases only for growth",
       "oooo 900 cccc oooo 1500 cc oo cccc", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeResident = 0;
    releases = 0;
    fakeNow = std::chrono::milliseconds{0};
    CrowdHeapRelease crowds(fakeHeap(), kAllowance);
    play(crowds, c.script);
    EXPECT_EQ(releases, c.releases);
  }
}

TEST(CrowdCount, AnswersOnceEachTimeTheCrowdHasHalvedSinceTheLastAnswer) {
  CrowdCount crowd;
  std::string answers;
  // Up to 8 and down to 1: answers at 4 and 2. Up to 3 and down to 0: an answer for the last
  // one. Three at once: no answer.
  const std::string_view script = "jjjjjjjj lllllll jj lll jjj lll";
  for (const char step : script) {
    if (step == 'j') crowd.joined();
    if (step == 'l') answers += crowd.left() ? 'y' : 'n';
  }
  EXPECT_EQ(answers, std::string("nnnynyn") + "nny" + "nnn");
  EXPECT_EQ(crowd.now(), 0);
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
