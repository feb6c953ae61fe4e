// Any bytes as a settings file: readEnv on a real file and applySettingsLine on single lines
// agree with a plain reading of the format that holds the whole file in memory. A first byte
// with its high bit set asks for a run of filler bytes, so that lines around the line limit
// (65,535 bytes) occur without huge inputs.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "scratch_file.hpp"
#include "status/settings.hpp"

namespace {

bool validKey(std::string_view key) {
  if (key.empty()) return false;
  for (const char c : key) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

void referenceLine(std::string_view line, cfs::Settings& settings) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  const std::size_t equals = line.find('=');
  if (equals == std::string_view::npos || !validKey(line.substr(0, equals))) return;
  settings[std::string(line.substr(0, equals))] = std::string(line.substr(equals + 1));
}

cfs::Settings referenceFile(std::string_view content) {
  cfs::Settings settings;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string_view line = content.substr(start, end - start);
    if (line.size() > cfs::kMaxSettingsLine) break;
    referenceLine(line, settings);
    start = end + 1;
  }
  return settings;
}

/// The file content an input stands for: its bytes, or with a filler run put in.
std::string contentOf(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || (data[0] & 0x80) == 0) {
    return std::string(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                       size > 0 ? size - 1 : 0);
  }
  const std::size_t filler = (std::size_t{data[1]} << 8 | data[2]) + (data[0] & 1);
  std::string content(reinterpret_cast<const char*>(data) + 4, size - 4);
  const std::size_t at = data[3] % (content.size() + 1);
  content.insert(at, std::string(filler, (data[0] & 2) != 0 ? '#' : 'x'));
  return content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string content = contentOf(data, size);

  // One line as the reader hands it over: no LF in it, any length.
  const std::string_view firstLine = std::string_view(content).substr(0, content.find('\n'));
  cfs::Settings applied, expected;
  cfs::applySettingsLine(firstLine, applied);
  referenceLine(firstLine, expected);
  FUZZ_CHECK(applied == expected);

  static const fuzz::ScratchFile kFile("env");
  if (!kFile.write(content)) return 0;
  FUZZ_CHECK(cfs::readEnv(kFile.path()) == referenceFile(content));
  return 0;
}
