/*
 * Repeats write(2) on whatever text is still unwritten.
 */
#include "common/standard_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace cfs {

void writeStandardError(std::string_view text) noexcept {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // Interrupted before any byte was taken, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace cfs
