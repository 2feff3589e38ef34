#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/update.hpp"
#include "app/update_internal.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/unique_fd.hpp"

namespace update {
namespace fs = std::filesystem;

using common::UniqueFd;
using detail::creation_mask;
using common::os_error_text;

namespace {

// A regular file with an execute bit; a link does not count.
bool is_program(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

}  // namespace

std::expected<fs::path, std::string> install_package(std::string_view package,
                                                     const fs::path& install_dir,
                                                     const std::string& program) {
  if (!detail::is_gzip(package)) return std::unexpected(std::string(detail::kBadFormat));
  fs::path dir = install_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  std::string templ = (dir.parent_path() / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return std::unexpected(os_error_text(templ, errno));
  fs::path staging = templ;
  auto discard = [&] {
    std::error_code ec;
    fs::remove_all(staging, ec);
  };
  // mkdtemp makes it 0700; the tree's own root mode, when the archive has one,
  // replaces this during unpacking.
  ::chmod(staging.c_str(), 0755 & ~creation_mask());
  if (auto r = unpack_package(package, staging); !r) {
    discard();
    return std::unexpected(r.error());
  }
  if (!is_program(staging / program)) {
    discard();
    return std::unexpected("the update package does not contain the program " + program);
  }
  // The new tree reaches the disk before it replaces the old one, so a crash
  // right after the swap cannot leave empty files behind.
  UniqueFd synced(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!synced || ::syncfs(synced.get()) != 0) {
    int code = errno;
    discard();
    return std::unexpected(os_error_text(staging.string(), code));
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    int code = errno;
    discard();
    return std::unexpected(os_error_text(dir.string(), code));
  }
  // `staging` now holds the old tree; the running program keeps its open files.
  discard();
  return dir / program;
}

InstallTarget running_install() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return {exe.parent_path(), exe.filename().string()};
}


}  // namespace update
