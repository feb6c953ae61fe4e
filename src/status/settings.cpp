#include "status/settings.hpp"

#include <cstring>
#include <memory>

#include "common/byte_set.hpp"
#include "common/file_read.hpp"

namespace cfs {
namespace {

// key = 1*( ALPHA / DIGIT / "_" ), ASCII only: a blank, a hyphen or any byte of a
// non-ASCII letter (a byte-order mark too) makes the key invalid.
constexpr ByteSet kKeyChar = alphanumericAnd("_");

// One line with its LF: the longest line the reader accepts must fit whole.
constexpr std::size_t kLineBufferBytes = kMaxSettingsLine + 1;

bool isValidKey(std::string_view key) noexcept {
  return !key.empty() && allIn(kKeyChar, key);
}

}  // namespace

void applySettingsLine(std::string_view line, Settings& settings) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return;
  const std::string_view key = line.substr(0, equals);
  if (!isValidKey(key)) return;
  // Values are taken as written: quotes, "#" and blanks belong to them.
  settings.insert_or_assign(std::string(key), std::string(line.substr(equals + 1)));
}

Settings readEnv(const std::string& path) {
  Settings settings;
  const UniqueFd file = openForReading(path);
  if (!file.valid()) return settings;

  // The buffer holds at most one line and its LF; the bytes of a line that does not fit are
  // never kept, so an endless line cannot grow memory.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kLineBufferBytes);
  std::size_t filled = 0;
  for (;;) {
    if (filled == kLineBufferBytes) return settings;  // a line without LF beyond the limit
    const ssize_t got = readRetrying(file.get(), buffer.get() + filled, kLineBufferBytes - filled);
    if (got < 0) return settings;  // a directory fails here too
    if (got == 0) {
      if (filled > 0) applySettingsLine(std::string_view(buffer.get(), filled), settings);
      return settings;
    }
    const std::size_t end = filled + static_cast<std::size_t>(got);
    std::size_t lineStart = 0;
    std::size_t scanFrom = filled;
    while (scanFrom < end) {
      const void* lf = std::memchr(buffer.get() + scanFrom, '\n', end - scanFrom);
      if (lf == nullptr) break;
      const std::size_t lfAt =
          static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.get());
      applySettingsLine(std::string_view(buffer.get() + lineStart, lfAt - lineStart), settings);
      lineStart = lfAt + 1;
      scanFrom = lineStart;
    }
    filled = end - lineStart;
    if (lineStart > 0 && filled > 0) std::memmove(buffer.get(), buffer.get() + lineStart, filled);
  }
}

}  // namespace cfs
