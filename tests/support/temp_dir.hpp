#pragma once
// A scratch directory for fixture files, removed with everything in it.

#include <string>
#include <string_view>

namespace cfs::testing {

class TempDir {
 public:
  /// Creates a fresh directory under the system's temporary directory; throws when it cannot.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  /// The path of `name` below the directory; nothing is created.
  std::string file(std::string_view name) const;
  /// Writes `bytes` to `name` (parent folders created) and returns the file's path.
  std::string write(std::string_view name, std::string_view bytes) const;
  /// Creates the folder `name` (and its parents) and returns its path.
  std::string makeDir(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace cfs::testing
