#include "status/block_read.hpp"

#include <sys/stat.h>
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

void waitForWriteInProgress(int fd) noexcept {
  // Only the wait matters; read(2) and pread(2) do not move along with the offset it sets.
  static_cast<void>(::lseek(fd, 0, SEEK_DATA));
}

WriteStamp writeStampOf(int fd) noexcept {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return {};
  return {info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec, info.st_ctim.tv_nsec,
          true};
}

SettledRead preadSettled(int fd, char* into, std::size_t size, off_t offset,
                         std::size_t& got) noexcept {
  for (int attempt = 0; attempt < kSettledReadTries; ++attempt) {
    // The stamp first: a write that began before it is waited out, one that begins after it
    // changes it.
    const WriteStamp before = writeStampOf(fd);
    waitForWriteInProgress(fd);
    got = 0;
    while (got < size) {
      const ssize_t read = ::pread(fd, into + got, size - got, offset + static_cast<off_t>(got));
      if (read < 0 && errno == EINTR) continue;
      if (read < 0) return SettledRead::Failed;
      if (read == 0) break;
      got += static_cast<std::size_t>(read);
    }
    if (writeStampOf(fd) == before) return SettledRead::Read;
  }
  return SettledRead::Written;
}

}  // namespace cfs
