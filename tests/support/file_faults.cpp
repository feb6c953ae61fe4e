// A library that tests preload into the server, never linked into it: opens of chosen files
// wait at a gate, like a log on a disk that spins up or a mount that stalls, reads of files
// take their time, like those of a disk that seeks, every Nth allocation, file read or socket
// write fails, and so do a number of socket registrations with the event loop, as the test
// asks through fault_control.hpp.
// Without its variables every call goes straight to the next definition.
//
// It is built without sanitizers: its hooks run before and inside the sanitizers' own
// allocators, and the definitions they pass calls on to are the sanitizers' interceptors.

// This file defines open beside open64 and pread beside pread64; the large-file names that
// the build asks for everywhere else would give each pair one symbol.
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "support/fault_control.hpp"

namespace {

using cfs::testing::FaultControl;

// The replaced operators are found by their mangled names, which assume this size type.
static_assert(sizeof(std::size_t) == sizeof(unsigned long));
// Shared with another process, and read inside allocation hooks.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

/// The definition that the preloaded one hides: the C library's, or a sanitizer's.
template <typename Function>
Function next(const char* name) noexcept {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// All constant-initialised: the hooks may be called before any constructor of this library.
constinit FaultControl* control = nullptr;
constinit const char* holdText = nullptr;
constinit const char* holdGate = nullptr;
/// Set where a sanitizer runs in the server: its runtime asks the C library for each new
/// thread's attributes, which that allocates with calloc, and stops the process when that
/// fails. calloc then never fails.
constinit bool callocSpared = false;

/// One kind of call that can be made to fail: how often, as the test set it; the calls
/// counted while it was set; the failures made.
struct Kind {
  std::atomic<std::uint32_t> FaultControl::*every;
  std::atomic<std::uint32_t> FaultControl::*failed;
  std::atomic<std::uint64_t> calls{0};
};
constinit Kind allocations{&FaultControl::failAllocationEvery, &FaultControl::failedAllocations};
constinit Kind fileReads{&FaultControl::failFileReadEvery, &FaultControl::failedFileReads};
constinit Kind socketWrites{&FaultControl::failSocketWriteEvery, &FaultControl::failedSocketWrites};

/// How often calls of `kind` fail now; 0 for never.
std::uint32_t everyNth(const Kind& kind) noexcept {
  return control == nullptr ? 0 : (control->*kind.every).load(std::memory_order_relaxed);
}

/// Whether this call is the one in N that fails; counts it, and the failure.
bool strikes(Kind& kind, std::uint32_t n) noexcept {
  if ((kind.calls.fetch_add(1, std::memory_order_relaxed) + 1) % n != 0) return false;
  (control->*kind.failed).fetch_add(1);
  return true;
}

bool needsMode(int flags) noexcept {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

double secondsNow() noexcept {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

/// Holds an open of a path that contains the hold text while the gate file exists.
void waitAtGate(const char* path) noexcept {
  if (holdText == nullptr || path == nullptr || std::strstr(path, holdText) == nullptr) return;
  if (::access(holdGate, F_OK) != 0) return;
  if (control != nullptr) {
    const std::uint32_t now = control->heldNow.fetch_add(1) + 1;
    std::uint32_t peak = control->heldPeak.load();
    while (peak < now && !control->heldPeak.compare_exchange_weak(peak, now)) {
    }
  }
  const double giveUp = secondsNow() + cfs::testing::kHoldLimitSeconds;
  const timespec pause{0, 2 * 1000 * 1000};
  while (::access(holdGate, F_OK) == 0 && secondsNow() < giveUp) ::nanosleep(&pause, nullptr);
  if (control != nullptr) control->heldNow.fetch_sub(1);
}

bool isRegularFile(int fd) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

bool isSocket(int fd) noexcept {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

/// A regular file that lies on a disk, not one of the kernel's entries under /proc.
bool isDiskFile(int fd) noexcept {
  struct statfs where {};
  return isRegularFile(fd) && ::fstatfs(fd, &where) == 0 && where.f_type != PROC_SUPER_MAGIC;
}

/// Waits before a read of a file on a disk while the test asks for slow reads, and counts it.
void slowFileRead(int fd) noexcept {
  const std::uint32_t micros =
      control == nullptr ? 0 : control->slowFileReadMicros.load(std::memory_order_relaxed);
  if (micros == 0 || !isDiskFile(fd)) return;
  control->slowedFileReads.fetch_add(1);
  const timespec pause{static_cast<time_t>(micros / 1000000),
                       static_cast<long>(micros % 1000000) * 1000};
  ::nanosleep(&pause, nullptr);
}

bool failsFileRead(int fd) noexcept {
  slowFileRead(fd);
  const std::uint32_t n = everyNth(fileReads);
  if (n == 0 || !isRegularFile(fd) || !strikes(fileReads, n)) return false;
  errno = EIO;
  return true;
}

/// A client that reset the connection, or one that closed it, in turn.
bool failsSocketWrite() noexcept {
  const std::uint32_t n = everyNth(socketWrites);
  if (n == 0 || !strikes(socketWrites, n)) return false;
  errno = control->failedSocketWrites.load() % 2 == 0 ? ECONNRESET : EPIPE;
  return true;
}

bool failsAllocation() noexcept {
  const std::uint32_t n = everyNth(allocations);
  return n != 0 && strikes(allocations, n);
}

/// A socket added to an event loop while the test has such failures left: ENOSPC, counted.
bool failsSocketRegistration(int operation, int fd) noexcept {
  if (control == nullptr || operation != EPOLL_CTL_ADD) return false;
  std::uint32_t left = control->failSocketRegistrationsLeft.load();
  // Only sockets: the event loop's own wake-up and timer descriptors are not the test's aim.
  if (left == 0 || !isSocket(fd)) return false;
  do {
    if (left == 0) return false;
  } while (!control->failSocketRegistrationsLeft.compare_exchange_weak(left, left - 1));
  control->failedSocketRegistrations.fetch_add(1);
  errno = ENOSPC;
  return true;
}

using OpenFunction = int (*)(const char*, int, ...);

/// The mode an open passes after its flags, which it passes only with flags that create a file.
mode_t modeArgument(int flags, va_list rest) noexcept {
  return needsMode(flags) ? va_arg(rest, mode_t) : 0;
}
using OpenAtFunction = int (*)(int, const char*, int, ...);

// Reads the settings once the library is loaded; a call that comes earlier passes unchanged.
__attribute__((constructor)) void loadSettings() {
  holdText = std::getenv(cfs::testing::kHoldPathEnv);
  holdGate = std::getenv(cfs::testing::kHoldGateEnv);
  if (holdGate == nullptr) holdText = nullptr;
  callocSpared = ::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr ||
                 ::dlsym(RTLD_DEFAULT, "__tsan_init") != nullptr;
  const char* controlPath = std::getenv(cfs::testing::kControlFileEnv);
  if (controlPath == nullptr) return;
  const int fd = next<OpenFunction>("open")(controlPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* shared = ::mmap(nullptr, sizeof(FaultControl), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (shared != MAP_FAILED) control = static_cast<FaultControl*>(shared);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeArgument(flags, rest);
  va_end(rest);
  waitAtGate(path);
  static const auto nextOpen = next<OpenFunction>("open");
  return nextOpen(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeArgument(flags, rest);
  va_end(rest);
  waitAtGate(path);
  static const auto nextOpen = next<OpenFunction>("open64");
  return nextOpen(path, flags, mode);
}

int openat(int directory, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeArgument(flags, rest);
  va_end(rest);
  waitAtGate(path);
  static const auto nextOpen = next<OpenAtFunction>("openat");
  return nextOpen(directory, path, flags, mode);
}

int openat64(int directory, const char* path, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = modeArgument(flags, rest);
  va_end(rest);
  waitAtGate(path);
  static const auto nextOpen = next<OpenAtFunction>("openat64");
  return nextOpen(directory, path, flags, mode);
}

ssize_t read(int fd, void* into, size_t size) {
  if (failsFileRead(fd)) return -1;
  static const auto nextRead = next<ssize_t (*)(int, void*, size_t)>("read");
  return nextRead(fd, into, size);
}

ssize_t pread(int fd, void* into, size_t size, off_t offset) {
  if (failsFileRead(fd)) return -1;
  static const auto nextRead = next<ssize_t (*)(int, void*, size_t, off_t)>("pread");
  return nextRead(fd, into, size, offset);
}

ssize_t pread64(int fd, void* into, size_t size, off64_t offset) {
  if (failsFileRead(fd)) return -1;
  static const auto nextRead = next<ssize_t (*)(int, void*, size_t, off64_t)>("pread64");
  return nextRead(fd, into, size, offset);
}

ssize_t send(int fd, const void* bytes, size_t size, int flags) {
  if (failsSocketWrite()) return -1;
  static const auto nextSend = next<ssize_t (*)(int, const void*, size_t, int)>("send");
  return nextSend(fd, bytes, size, flags);
}

ssize_t sendmsg(int fd, const msghdr* message, int flags) {
  if (failsSocketWrite()) return -1;
  static const auto nextSend = next<ssize_t (*)(int, const msghdr*, int)>("sendmsg");
  return nextSend(fd, message, flags);
}

ssize_t writev(int fd, const iovec* pieces, int count) {
  if (isSocket(fd) && failsSocketWrite()) return -1;
  static const auto nextWrite = next<ssize_t (*)(int, const iovec*, int)>("writev");
  return nextWrite(fd, pieces, count);
}

int epoll_ctl(int epoll, int operation, int fd, epoll_event* event) {
  if (failsSocketRegistration(operation, fd)) return -1;
  static const auto nextControl = next<int (*)(int, int, int, epoll_event*)>("epoll_ctl");
  return nextControl(epoll, operation, fd, event);
}

// Plain pointers filled on the first call, which comes before any second thread exists: the
// guard of a local static is not for a function that the loader may call first. Should
// dlsym allocate while it looks, that allocation fails instead of looping.
void* malloc(size_t size) {
  static void* (*nextMalloc)(size_t) = nullptr;
  static bool resolving = false;
  if (nextMalloc == nullptr) {
    if (resolving) return nullptr;
    resolving = true;
    nextMalloc = next<void* (*)(size_t)>("malloc");
    resolving = false;
  }
  if (failsAllocation()) {
    errno = ENOMEM;
    return nullptr;
  }
  return nextMalloc(size);
}

// The C library's own allocations come here too: it registers a thread's thread_local
// destructors with calloc, and the loader makes a new thread's table of thread-local blocks
// with it. Not under a sanitizer (callocSpared).
void* calloc(size_t count, size_t size) {
  static void* (*nextCalloc)(size_t, size_t) = nullptr;
  static bool resolving = false;
  if (nextCalloc == nullptr) {
    if (resolving) return nullptr;
    resolving = true;
    nextCalloc = next<void* (*)(size_t, size_t)>("calloc");
    resolving = false;
  }
  if (!callocSpared && failsAllocation()) {
    errno = ENOMEM;
    return nullptr;
  }
  return nextCalloc(count, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  static void* (*nextAlloc)(size_t, size_t) = nullptr;
  if (nextAlloc == nullptr) nextAlloc = next<void* (*)(size_t, size_t)>("aligned_alloc");
  if (failsAllocation()) {
    errno = ENOMEM;
    return nullptr;
  }
  return nextAlloc(alignment, size);
}

}  // extern "C"

// The replaceable allocation functions, found by their mangled names. Under a sanitizer they,
// not malloc, reach its allocator, so they are failed here as well.

void* operator new(std::size_t size) {
  static const auto nextNew = next<void* (*)(std::size_t)>("_Znwm");
  if (failsAllocation()) throw std::bad_alloc();
  return nextNew(size);
}

void* operator new[](std::size_t size) {
  static const auto nextNew = next<void* (*)(std::size_t)>("_Znam");
  if (failsAllocation()) throw std::bad_alloc();
  return nextNew(size);
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  static const auto nextNew =
      next<void* (*)(std::size_t, std::align_val_t)>("_ZnwmSt11align_val_t");
  if (failsAllocation()) throw std::bad_alloc();
  return nextNew(size, alignment);
}

void* operator new[](std::size_t size, std::align_val_t alignment) {
  static const auto nextNew =
      next<void* (*)(std::size_t, std::align_val_t)>("_ZnamSt11align_val_t");
  if (failsAllocation()) throw std::bad_alloc();
  return nextNew(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t& tag) noexcept {
  static const auto nextNew =
      next<void* (*)(std::size_t, const std::nothrow_t&)>("_ZnwmRKSt9nothrow_t");
  if (failsAllocation()) return nullptr;
  return nextNew(size, tag);
}

void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  static const auto nextNew =
      next<void* (*)(std::size_t, const std::nothrow_t&)>("_ZnamRKSt9nothrow_t");
  if (failsAllocation()) return nullptr;
  return nextNew(size, tag);
}
