#pragma once
// Reading files through POSIX calls: whole, to their end, without ever waiting for a writer.

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace cfs {

/// Owns one file descriptor and closes it on every way out of a reader.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd& operator=(UniqueFd&&) = delete;
  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }

 private:
  int fd_;
};

/// Opens `path` read-only, close-on-exec and without waiting for the writer of a named pipe;
/// invalid when it cannot be opened.
UniqueFd openForReading(const std::string& path) noexcept;

/// read(2), retried when a signal interrupts it.
ssize_t readRetrying(int fd, char* into, std::size_t size) noexcept;

/// Appends to `out` everything up to the end of the file, whatever size the file system
/// reports; false on a read error, with the bytes read before it already in `out`.
bool readToEnd(int fd, std::string& out);

/// The whole file at `path`: empty when it cannot be opened, and what came before a read error
/// when one cuts the read short.
std::string readWholeFile(const std::string& path);

}  // namespace cfs
