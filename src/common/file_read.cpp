#include "common/file_read.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace cfs {
namespace {

// Files under /proc report size 0, so whole reads go on in steps of this size until read()
// says end.
constexpr std::size_t kReadStepBytes = 4096;

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd openForReading(const std::string& path) noexcept {
  // Without O_NONBLOCK a named pipe in place of a package file would hold the request, and the
  // thread serving it, until some writer came; with it, an idle pipe reads as empty or fails.
  // Regular files and /proc entries read the same either way.
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

ssize_t readRetrying(int fd, char* into, std::size_t size) noexcept {
  for (;;) {
    const ssize_t got = ::read(fd, into, size);
    if (got >= 0 || errno != EINTR) return got;
  }
}

bool readToEnd(int fd, std::string& out) {
  // Read through a buffer on the stack: growing the string by a zero-filled step on every read
  // would clear more memory than pid files and command lines ever hold.
  char chunk[kReadStepBytes];
  for (;;) {
    const ssize_t got = readRetrying(fd, chunk, sizeof chunk);
    if (got == 0) return true;
    if (got < 0) return false;
    out.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string readWholeFile(const std::string& path) {
  std::string content;
  const UniqueFd file = openForReading(path);
  if (file.valid()) readToEnd(file.get(), content);
  return content;
}

}  // namespace cfs
