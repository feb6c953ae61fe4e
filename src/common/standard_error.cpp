/*
 * Hands the text to writeToSink as a single piece and ignores whether all went out.
 */
#include "common/standard_error.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include "common/sink_write.hpp"

namespace cfs {

void writeStandardError(std::string_view text) noexcept {
  // The cast is needed because iov_base is non-const; writeToSink only reads the bytes.
  iovec whole{const_cast<char*>(text.data()), text.size()};
  writeToSink(STDERR_FILENO, std::span(&whole, 1),
              std::chrono::steady_clock::now() + kStandardErrorPatience);
}

}  // namespace cfs
