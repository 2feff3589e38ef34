#include "common/dirs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common {

dirent* Dir::next() {
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d_);
    if (!e) return nullptr;
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    return e;
  }
}

Dir open_dir(const std::string& path, bool follow) {
  // A NUL byte would silently name a shorter path at the system call.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return Dir(nullptr);
  }
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return Dir(nullptr);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return Dir(d);
}

std::uint64_t walk_dir_size(const std::filesystem::path& path) {
  const std::string& root = path.native();
  struct stat st {};
  if (root.find('\0') != std::string::npos || ::lstat(root.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // An explicit stack: trees may be deeper than the thread's stack allows.
  std::uint64_t total = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    Dir dir = open_dir(dir_path, false);
    if (!dir) continue;
    const std::string prefix = dir_path.ends_with('/') ? dir_path : dir_path + '/';
    while (dirent* e = dir.next()) {
      if (e->d_type == DT_DIR) {
        stack.push_back(prefix + e->d_name);
        continue;
      }
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) stack.push_back(prefix + e->d_name);
      else total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

}  // namespace common
