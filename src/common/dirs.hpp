#pragma once
// Directories read entry by entry: listing without "." and "..", and the
// size of a tree.
#include <dirent.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace common {

class Dir {
 public:
  explicit Dir(DIR* d) : d_(d) {}
  ~Dir() {
    if (d_) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  explicit operator bool() const { return d_ != nullptr; }
  int fd() const { return ::dirfd(d_); }
  // The next entry other than "." and ".."; nullptr at the end or on an error
  // (errno tells which: 0 at the end).
  dirent* next();

 private:
  DIR* d_;
};

// Opens a directory for listing. The root of a call follows links as any
// path does; folders found during a walk are entered only when they are
// still real folders (one swapped for a link meanwhile is not followed).
// A path with a NUL byte fails with EINVAL; errno tells why it failed.
Dir open_dir(const std::string& path, bool follow);

// Total size in bytes of what lies under `path`; links count as themselves
// and are not followed. Unreadable parts count 0; never fails.
std::uint64_t walk_dir_size(const std::filesystem::path& path);

}  // namespace common
