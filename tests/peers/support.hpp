#pragma once
// Shared test helpers: temporary folders and paths of built helpers.
#include <filesystem>
#include <string>

namespace testing_support {

// A fresh folder under the test's temporary area, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Folder of the built executables (program, keeper, peers).
inline std::filesystem::path bin_dir() { return ZORBU_BIN_DIR; }
inline std::filesystem::path source_dir() { return ZORBU_SOURCE_DIR; }

}  // namespace testing_support
