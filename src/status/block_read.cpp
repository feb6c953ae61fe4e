#include "status/block_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace cfs {

BlockRead preadFully(int fd, char* into, std::size_t size, off_t offset) noexcept {
  while (size > 0) {
    const ssize_t got = ::pread(fd, into, size, offset);
    if (got < 0) {
      if (errno == EINTR) continue;
      return BlockRead::Failed;
    }
    if (got == 0) return BlockRead::Shrunk;
    into += got;
    size -= static_cast<std::size_t>(got);
    offset += got;
  }
  return BlockRead::Complete;
}

}  // namespace cfs
