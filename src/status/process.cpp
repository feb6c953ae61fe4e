#include "status/process.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "common/bounded_read.hpp"
#include "common/file_read.hpp"
#include "common/trim.hpp"

namespace cfs {
namespace {

constexpr std::string_view kProcRoot = "/proc/";

// The pid file is outside input: it may name an entry of the process table, never steer the
// probe to another place ("/proc/.." is "/"), and never be cut short by a NUL in a C path.
bool isSafeProcessEntry(std::string_view pid) noexcept {
  if (pid.empty() || pid == "." || pid == "..") return false;
  return pid.find('/') == std::string_view::npos && pid.find('\0') == std::string_view::npos;
}

}  // namespace

PidFile readPidFile(const std::string& path) {
  // A read error part way keeps what came before it.
  const FilePrefix file = readFilePrefix(path, kMostPidFileBytes);
  const std::string_view text = trimSpace(file.bytes);
  const bool endsWithTheBytes = text.data() + text.size() == file.bytes.data() + file.bytes.size();
  return {std::string(text), file.end == ReadEnd::Bound && !text.empty() && endsWithTheBytes};
}

std::string readPid(const std::string& path) {
  return std::move(readPidFile(path).text);
}

bool pidRunning(std::string_view pid, std::string_view binPath) {
  if (!isSafeProcessEntry(pid)) return false;
  std::string entry(kProcRoot);
  entry += pid;
  struct stat info {};
  if (::stat(entry.c_str(), &info) != 0) return false;

  // The size /proc reports for cmdline is 0, so it is read to its end; an entry that vanished
  // in between reads as an empty command line.
  std::string commandLine = readWholeFile(entry + "/cmdline");
  std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
  return commandLine.find(binPath) != std::string::npos;
}

}  // namespace cfs
