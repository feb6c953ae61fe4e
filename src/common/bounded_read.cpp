#include "common/bounded_read.hpp"

#include <algorithm>
#include <memory>

#include "common/file_read.hpp"

namespace cfs {

std::size_t BoundedReader::read(char* into, std::size_t size) noexcept {
  if (over_) return 0;
  if (left_ == 0) {
    // The bound is reached: one byte more tells a file that ends here from one that goes on.
    char probe = 0;
    const ssize_t got = readRetrying(fd_, &probe, 1);
    end_ = got == 0 ? ReadEnd::FileEnd : got < 0 ? ReadEnd::Failed : ReadEnd::Bound;
    over_ = true;
    return 0;
  }
  const ssize_t got = readRetrying(fd_, into, std::min(size, left_));
  if (got <= 0) {
    end_ = got == 0 ? ReadEnd::FileEnd : ReadEnd::Failed;
    over_ = true;
    return 0;
  }
  left_ -= static_cast<std::size_t>(got);
  return static_cast<std::size_t>(got);
}

FilePrefix readFilePrefix(const std::string& path, std::size_t mostBytes) {
  FilePrefix prefix;
  const UniqueFd file = openForReading(path);
  if (!file.valid()) return prefix;
  // Read in place: the string is sized once to the bound, and cut back to what came.
  prefix.bytes.resize(mostBytes);
  BoundedReader reader(file.get(), mostBytes);
  std::size_t filled = 0;
  for (;;) {
    // At the bound the reader only looks for the end of the file and writes nothing.
    const std::size_t room = std::max<std::size_t>(mostBytes - filled, 1);
    const std::size_t got = reader.read(prefix.bytes.data() + filled, room);
    if (got == 0) break;
    filled += got;
  }
  prefix.bytes.resize(filled);
  prefix.end = reader.end();
  return prefix;
}

}  // namespace cfs
