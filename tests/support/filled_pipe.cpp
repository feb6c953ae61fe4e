#include "support/filled_pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace cfs::testing {

FilledPipe::FilledPipe(std::string_view bytes) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd_ = ends[0];
  path_ = "/proc/self/fd/" + std::to_string(readEnd_);
  ok_ = true;
  while (!bytes.empty() && ok_) {
    const ssize_t n = ::write(ends[1], bytes.data(), bytes.size());
    ok_ = n > 0;
    if (ok_) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // Without a writer, a reader sees the end of the file once it has taken the bytes.
  ::close(ends[1]);
}

FilledPipe::~FilledPipe() {
  if (readEnd_ >= 0) ::close(readEnd_);
}

}  // namespace cfs::testing
