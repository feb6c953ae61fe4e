#pragma once
// Reading a file forward up to a number of bytes in all: a file that never ends (a character
// device, a pipe whose writer goes on) costs no more than that bound.

#include <cstddef>
#include <string>

namespace cfs {

/// How a bounded read came to its end.
enum class ReadEnd {
  FileEnd,  ///< a read reported the end of the file
  Bound,    ///< the bound was reached and the file goes on
  Failed,   ///< the file could not be opened, or a read failed
};

/// Reads one descriptor forward in steps of the caller's choosing, up to `mostBytes` in all.
/// Once that many are read, one more byte is read to tell whether the file ends there; that
/// byte is not handed out.
class BoundedReader {
 public:
  BoundedReader(int fd, std::size_t mostBytes) noexcept : fd_(fd), left_(mostBytes) {}

  /// Reads at most `size` bytes (1 or more) into `into` and returns how many; 0 once the read
  /// is over, and end() then tells why. Once the bound is reached nothing is written to `into`.
  std::size_t read(char* into, std::size_t size) noexcept;

  /// Why the read is over; meaningful once read() returned 0.
  ReadEnd end() const noexcept { return end_; }

 private:
  int fd_;
  std::size_t left_;
  ReadEnd end_ = ReadEnd::FileEnd;
  bool over_ = false;
};

/// The first bytes of a file and how the read of them ended.
struct FilePrefix {
  std::string bytes;  ///< what came before the end, the bound or a read error
  ReadEnd end = ReadEnd::Failed;
};

/// At most `mostBytes` of the file at `path`, from its start.
FilePrefix readFilePrefix(const std::string& path, std::size_t mostBytes);

}  // namespace cfs
