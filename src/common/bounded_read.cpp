#include "common/bounded_read.hpp"

#include <algorithm>

#include "common/file_read.hpp"

namespace cfs {
namespace {

constexpr std::size_t kPrefixStepBytes = 4096;

}  // namespace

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
  // Read through a buffer on the stack: a string sized to the bound first would clear far more
  // memory than a pid file holds.
  char step[kPrefixStepBytes];
  BoundedReader reader(file.get(), mostBytes);
  while (const std::size_t got = reader.read(step, sizeof step)) prefix.bytes.append(step, got);
  prefix.end = reader.end();
  return prefix;
}

}  // namespace cfs
