#include "jobs/job_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace jobs {

common::SysResult<JobFile> open_job_file(const std::filesystem::path& file) {
  // A device is not even opened: opening some has effects of its own. The
  // check after the open catches a file swapped in between.
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return common::sys_fail("stat", errno);
  if (!S_ISREG(st.st_mode)) return common::sys_fail("stat", EINVAL);
  common::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return common::sys_fail("open", errno);
  if (::fstat(fd.get(), &st) != 0) return common::sys_fail("fstat", errno);
  if (!S_ISREG(st.st_mode)) return common::sys_fail("fstat", EINVAL);
  return JobFile{std::move(fd), static_cast<std::uint64_t>(st.st_size)};
}

std::string read_range(const JobFile& file, std::uint64_t offset, std::uint64_t count) {
  if (offset >= file.size) return {};
  std::string out(static_cast<std::size_t>(std::min(count, file.size - offset)), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(file.fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

common::SysResult<std::string> read_job_file(const std::filesystem::path& file, std::uint64_t limit) {
  auto opened = open_job_file(file);
  if (!opened) return std::unexpected(opened.error());
  if (opened->size > limit) return common::sys_fail("read", EFBIG);
  std::string bytes = read_range(*opened, 0, opened->size);
  // Cut short by a failed read or a file that shrank: not the whole file.
  if (bytes.size() != opened->size) return common::sys_fail("read", EIO);
  return bytes;
}

}  // namespace jobs
