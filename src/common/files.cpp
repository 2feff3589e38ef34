#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/fd_io.hpp"

namespace common {

SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                     const std::filesystem::path& temp, unsigned mode, Umask umask) {
  // A leftover temporary would keep its own mode (and an intruder's link or
  // owner): the temporary is always a file created here, so its mode is the
  // one asked for, narrowed only by the umask where that applies.
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 3; ++attempt) {
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return sys_fail("unlink", errno);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno != EEXIST) return sys_fail("open", errno);
  }
  if (fd < 0) return sys_fail("open", EEXIST);
  if (umask == Umask::ignored && ::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return sys_fail("fchmod", err);
  }
  if (!write_all(fd, data)) {
    int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return sys_fail("write", err);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return sys_fail("fsync", err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return sys_fail("rename", err);
  }
  return {};
}

SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data, unsigned mode,
                                     Umask umask) {
  std::filesystem::path temp = path;
  temp += ".tmp";
  return write_file_replacing(path, data, temp, mode, umask);
}

SysResult<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sys_fail("mkdir", errno);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return sys_fail("stat", errno);
  if (!S_ISDIR(st.st_mode)) return sys_fail("mkdir", ENOTDIR);
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return sys_fail("chmod", errno);
  return {};
}

SysResult<void> make_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return sys_fail("open", errno);
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  else if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) err = errno;
  ::close(fd);
  if (err) return sys_fail("chmod", err);
  return {};
}

SysResult<std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sys_fail("open", errno);
  std::string out;
  if (!read_all(fd, out)) {
    int err = errno;
    ::close(fd);
    return sys_fail("read", err);
  }
  ::close(fd);
  return out;
}

}  // namespace common
