#pragma once
// A pipe that holds some bytes and has no writer left: a file without a size, which readers must
// read to its end, as they read /proc entries and named pipes.

#include <string>
#include <string_view>

namespace cfs::testing {

class FilledPipe {
 public:
  /// Writes `bytes` into a fresh pipe and closes its writing end. The bytes must fit the pipe's
  /// buffer (64 KiB on Linux); ok() is false when they did not, or when there was no pipe.
  explicit FilledPipe(std::string_view bytes);
  ~FilledPipe();
  FilledPipe(const FilledPipe&) = delete;
  FilledPipe& operator=(const FilledPipe&) = delete;

  bool ok() const { return ok_; }
  /// A path that opens the pipe anew for reading ("/proc/self/fd/N").
  const std::string& path() const { return path_; }

 private:
  int readEnd_ = -1;
  bool ok_ = false;
  std::string path_;
};

}  // namespace cfs::testing
