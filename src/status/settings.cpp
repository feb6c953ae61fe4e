#include "status/settings.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "common/bounded_read.hpp"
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

struct Entry {
  std::string_view key, value;
};

// The entry one line (without its LF) gives, if any.
std::optional<Entry> entryOf(std::string_view line) noexcept {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = line.substr(0, equals);
  if (!isValidKey(key)) return std::nullopt;
  // Values are taken as written: quotes, "#" and blanks belong to them.
  return Entry{key, line.substr(equals + 1)};
}

void store(const Entry& entry, Settings& settings) {
  settings.insert_or_assign(std::string(entry.key), std::string(entry.value));
}

// Hands each line of the file, without its LF, to `take`, in file order, until the end of the
// file, a read error, a line longer than the limit or the read bound.
template <class Take>
void forEachLine(const std::string& path, std::size_t mostBytes, Take&& take) {
  const UniqueFd file = openForReading(path);
  if (!file.valid()) return;

  // The buffer holds at most one line and its LF; the bytes of a line that does not fit are
  // never kept, so an endless line cannot grow memory.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kLineBufferBytes);
  BoundedReader reader(file.get(), mostBytes);
  std::size_t filled = 0;
  for (;;) {
    if (filled == kLineBufferBytes) return;  // a line without LF beyond the limit
    const std::size_t got = reader.read(buffer.get() + filled, kLineBufferBytes - filled);
    if (got == 0) {
      // A last line without LF counts where the file ends, not where a read failed or the
      // bound cut it: "KEY=" cut from "KEY=value" would read as an empty value.
      if (reader.end() == ReadEnd::FileEnd && filled > 0) {
        take(std::string_view(buffer.get(), filled));
      }
      return;  // a directory fails here too
    }
    const std::size_t end = filled + got;
    std::size_t lineStart = 0;
    std::size_t scanFrom = filled;
    while (scanFrom < end) {
      const void* lf = std::memchr(buffer.get() + scanFrom, '\n', end - scanFrom);
      if (lf == nullptr) break;
      const std::size_t lfAt =
          static_cast<std::size_t>(static_cast<const char*>(lf) - buffer.get());
      take(std::string_view(buffer.get() + lineStart, lfAt - lineStart));
      lineStart = lfAt + 1;
      scanFrom = lineStart;
    }
    filled = end - lineStart;
    if (lineStart > 0 && filled > 0) std::memmove(buffer.get(), buffer.get() + lineStart, filled);
  }
}

}  // namespace

void applySettingsLine(std::string_view line, Settings& settings) {
  if (const std::optional<Entry> entry = entryOf(line)) store(*entry, settings);
}

Settings readEnvWithin(const std::string& path, std::size_t mostBytes) {
  Settings settings;
  forEachLine(path, mostBytes,
              [&settings](std::string_view line) { applySettingsLine(line, settings); });
  return settings;
}

Settings readEnv(const std::string& path) {
  return readEnvWithin(path, kMostSettingsBytes);
}

Settings readEnvKeys(const std::string& path, std::span<const std::string_view> keys) {
  Settings settings;
  forEachLine(path, kMostSettingsBytes, [&settings, keys](std::string_view line) {
    const std::optional<Entry> entry = entryOf(line);
    if (entry && std::find(keys.begin(), keys.end(), entry->key) != keys.end()) {
      store(*entry, settings);
    }
  });
  return settings;
}

}  // namespace cfs
