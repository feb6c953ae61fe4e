#include "http/chunked_writer.hpp"

#include "common/ascii.hpp"

namespace cfs::http {

std::size_t writeChunkSizeLine(char (&line)[kWrittenChunkSizeLineBytes],
                               std::size_t size) noexcept {
  char digits[16];
  std::size_t count = 0;
  do {
    digits[count++] = kLowerHexDigits[size & 0xF];
    size >>= 4;
  } while (size != 0);
  std::size_t at = 0;
  while (count > 0) line[at++] = digits[--count];
  line[at++] = '\r';
  line[at++] = '\n';
  return at;
}

}  // namespace cfs::http
