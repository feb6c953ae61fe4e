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

/// Waits until a write(2) to the file that is in progress now has ended. A write copies its bytes
/// page by page and may be held between two of them, and a read meanwhile sees the file half
/// old, half new, however often it reads: two reads that agree prove nothing about such a file
/// unless a wait like this one stands between them. The common file systems (ext4, XFS,
/// btrfs, tmpfs) hold the file's lock for a whole write and take it to look for data; where
/// one does not, this returns at once.
void waitForWriteInProgress(int fd) noexcept;

/// When the file was last written, as far as the file system tells; nothing when it cannot say.
/// A write sets it as it begins, so that a write that begins between two looks changes it (on
/// the file systems that give fine times once they were asked for them; on others, only a
/// write in another tick of the clock does).
struct WriteStamp {
  long long modifiedSeconds = 0;
  long long modifiedNanoseconds = 0;
  long long changedSeconds = 0;
  long long changedNanoseconds = 0;
  bool known = false;
  friend bool operator==(const WriteStamp&, const WriteStamp&) = default;
};
WriteStamp writeStampOf(int fd) noexcept;

/// What preadSettled read.
enum class SettledRead {
  Read,     ///< the bytes the file held at one moment; fewer than asked where it ends
  Written,  ///< a write began during every try: no read can be trusted
  Failed,   ///< a read failed
};

/// Tries of preadSettled at most.
inline constexpr int kSettledReadTries = 3;

/// Reads up to `size` bytes at `offset` into `into`, `got` of them, once no write is in
/// progress, and again while a write began meanwhile (its write stamp changed), up to
/// kSettledReadTries times: a read that neither met a write held half done nor one that began
/// during it holds what the file held at one moment.
SettledRead preadSettled(int fd, char* into, std::size_t size, off_t offset,
                         std::size_t& got) noexcept;

}  // namespace cfs
