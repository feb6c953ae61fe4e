#pragma once
// A file of this process for targets that must hand real files to a reader; it is written
// anew for every input and removed when the run ends.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace fuzz {

class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name)
      : path_("/tmp/cfs-fuzz-" + std::string(name) + "-" + std::to_string(::getpid())) {}
  ~ScratchFile() { ::unlink(path_.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& path() const { return path_; }

  /// Replaces the file's content by `content`; false when that failed.
  bool write(std::string_view content) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    while (!content.empty() && ok) {
      const ssize_t n = ::write(fd, content.data(), content.size());
      ok = n > 0;
      if (ok) content.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok;
  }

 private:
  std::string path_;
};

}  // namespace fuzz
