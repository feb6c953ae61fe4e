#pragma once
// Reading a block of a file at an offset, whole.

#include <sys/types.h>

#include <cstddef>

namespace cfs {

enum class BlockRead {
  Complete,  ///< every byte asked for was read
  Shrunk,    ///< the file ended first: it is shorter than it was
  Failed,    ///< a read failed
};

/// pread(2) of `size` bytes at `offset` into `into`, until all are read, the file ends or a read
/// fails; retried when a signal interrupts it.
BlockRead preadFully(int fd, char* into, std::size_t size, off_t offset) noexcept;

}  // namespace cfs
