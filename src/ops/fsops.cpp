#include "ops/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "common/base64.hpp"
#include "common/dirs.hpp"
#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/params.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"
#include "platform/desktop_open.hpp"

namespace fsops {
namespace {

// Required path parameter, as the native text (paths::path_param's rule).
std::expected<std::string, std::string> path_text_param(const json& params, std::string_view key) {
  auto path = paths::path_param(params, key);
  if (!path) return std::unexpected(path.error());
  return std::move(*path).native();
}

std::string path_text(const std::string& path) { return paths::to_forward_slashes(path); }

// A path with a NUL byte would silently name a shorter path at the system
// call; it fails the way the system refuses a bad argument instead.
using common::has_nul;

// A failure as the remote methods answer it.
std::unexpected<std::string> failed(const common::SysError& error) { return std::unexpected(io_error_text(error)); }

using common::Dir;
using common::open_dir;

std::string child_prefix(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + '/';
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char type_of(mode_t mode) {
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  if (S_ISREG(mode)) return DT_REG;
  return DT_UNKNOWN;  // devices, pipes, sockets: files for our purposes
}

// mkdir -p: an existing directory (or a link to one) is success.
common::SysResult<void> make_dirs(const std::string& path) {
  if (has_nul(path)) return common::sys_fail("mkdir", EINVAL);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  int err = errno;
  if (err == ENOENT) {
    std::string parent = std::filesystem::path(path).parent_path().native();
    if (!parent.empty() && parent != path) {
      if (auto made = make_dirs(parent); !made) return made;
      if (::mkdir(path.c_str(), 0777) == 0) return {};
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return common::sys_fail("mkdir", err);
}

// The pieces a file is read in and handed on, a multiple of 3 so that base64
// rarely carries bytes from one piece to the next.
constexpr std::size_t kPiece = 3 << 16;

// What a read takes beyond the size a file claims: devices, pipes and /proc
// claim none, and some never end. Encoded, it stays far below the link's
// 1 GiB message limit.
constexpr std::size_t kBeyondSize = std::size_t{64} << 20;
// A pipe or device that has nothing to give, or a pipe whose reader takes
// nothing, is waited for this long at a time; no read of one lasts longer
// than the whole limit.
constexpr auto kSilence = std::chrono::seconds(2);
constexpr auto kUnsizedTime = std::chrono::seconds(30);

// A regular file that claims a size; /proc files claim 0 and still hold text.
bool sized(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; }

// Reads a descriptor opened without blocking from its position to its end or
// for `limit` bytes, handing each piece to `sink` as it comes, so the file is
// never held whole. `st` is what the file claims.
template <class Sink>
std::expected<void, std::string> read_upto(int fd, const struct stat& st, std::uint64_t limit, Sink&& sink) {
  if (limit == 0) return {};
  const std::uint64_t most = (sized(st) ? static_cast<std::uint64_t>(st.st_size) : 0) + kBeyondSize;
  const auto deadline = std::chrono::steady_clock::now() + kUnsizedTime;
  std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(limit, kPiece)));
  for (std::uint64_t got = 0; got < limit;) {
    ssize_t n =
        common::read_some(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(limit - got, buf.size())));
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::string("no end within 30 s"));
      int ready = common::wait_ready(fd, POLLIN, std::min<std::chrono::milliseconds>(left, kSilence));
      if (ready < 0) return failed({"poll", errno});
      if (ready == 0 && left > kSilence) return std::unexpected(std::string("no data within 2 s"));
      continue;
    }
    if (n < 0) return failed({"read", errno});
    if (n == 0) break;
    if (got + static_cast<std::uint64_t>(n) > most)
      return std::unexpected(std::string(sized(st) ? "grew by more than 64 MiB while it was read"
                                                   : "no size known in advance and more than 64 MiB"));
    got += static_cast<std::uint64_t>(n);
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return {};
}

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kDecode = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// Why a refused base64 text was refused, in the platform's words; the checks
// run in the order the texts take precedence, padding last.
std::string base64_refusal(std::string_view text) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto symbol_error = [&](std::size_t k) {
    return "Invalid symbol " + std::to_string(byte(k)) + ", offset " + std::to_string(k) + ".";
  };
  std::size_t symbols = n;  // symbols before the first '='
  for (std::size_t k = 0; k < n; ++k) {
    if (kDecode[byte(k)] >= 0) continue;
    if (byte(k) != '=') return symbol_error(k);
    if (symbols == n) symbols = k;
  }
  // Only '=' may follow the first '='; otherwise that '=' is misplaced.
  for (std::size_t k = symbols; k < n; ++k)
    if (byte(k) != '=') return symbol_error(symbols);
  if (symbols % 4 == 1) return "Invalid input length: " + std::to_string(symbols);
  if (symbols % 4 != 0) {
    std::size_t last = symbols - 1;
    int unused_bits_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kDecode[byte(last)] & unused_bits_mask)
      return "Invalid last symbol " + std::to_string(byte(last)) + ", offset " + std::to_string(last) + ".";
  }
  return "Invalid padding";
}

// A temporary beside `target`, named after it but short enough for any file
// system that takes the target's own name (cut on a character boundary).
std::string temp_beside(const std::filesystem::path& target) {
  constexpr std::size_t kStem = 32;
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&r);
  char suffix[22];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(r));
  const std::string name = target.filename().native();
  std::size_t cut = std::min(name.size(), kStem);
  while (cut > 0 && cut < name.size() && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return (target.parent_path() / ("." + name.substr(0, cut) + suffix)).native();
}

// Only files and pipes take an upload: a socket cannot be opened by name,
// and a device would take the bytes as commands or as raw blocks.
std::optional<std::string> refusal(mode_t mode) {
  if (S_ISSOCK(mode)) return "cannot write to a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "cannot write to a device";
  return std::nullopt;
}

// Any extended attribute (ACLs are kept as such) would be lost by a rename.
// A file system without them has none; a listing that fails counts as some.
bool has_xattrs(const char* path) {
  ssize_t n = ::listxattr(path, nullptr, 0);
  return n > 0 || (n < 0 && errno != ENOTSUP);
}
bool has_xattrs(int fd) {
  ssize_t n = ::flistxattr(fd, nullptr, 0);
  return n > 0 || (n < 0 && errno != ENOTSUP);
}

// Writes over the file itself, as an editor that cannot replace it does: the
// inode, its other names, owner and attributes stay. Space is claimed first
// so that a full disk refuses before any byte changes. Opened without
// blocking: a pipe that nobody reads is refused instead of waited for.
std::expected<void, std::string> write_in_place(const std::string& target, std::string_view data) {
  common::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd && errno == ENXIO) return std::unexpected(std::string("cannot write to a pipe that nobody reads"));
  if (!fd) return failed({"open", errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed({"fstat", errno});
  if (S_ISFIFO(st.st_mode)) {
    // Its reader is waited for while it reads, and given up when it takes
    // nothing for kSilence.
    if (common::write_all(fd.get(), data, kSilence)) return {};
    if (errno == ETIMEDOUT) return std::unexpected(std::string("the pipe's reader took nothing for 2 s"));
    return failed({"write", errno});
  }
  if (auto refused = refusal(st.st_mode)) return std::unexpected(*refused);  // swapped in since it was looked at
  if (!data.empty() && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return failed({"fallocate", errno});
  if (!common::write_all(fd.get(), data)) return failed({"write", errno});
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return failed({"ftruncate", errno});
  if (::fsync(fd.get()) != 0) return failed({"fsync", errno});
  return {};
}

// Stands in for `old` through a temporary renamed over it, when the new file
// can have the old one's owner and mode and nothing else; false when it
// cannot (nothing was changed).
common::SysResult<bool> replace_keeping(const std::string& target, std::string_view data, const struct stat& old) {
  const std::string temp = temp_beside(target);
  common::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  auto drop = [&](common::SysResult<bool> result) {
    fd.reset();
    ::unlink(temp.c_str());
    return result;
  };
  struct stat now {};
  // Owner before mode: a change of owner clears set-id bits.
  if (::fstat(fd.get(), &now) != 0) return drop(false);
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    return drop(false);
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0 || ::fstat(fd.get(), &now) != 0) return drop(false);
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777) ||
      has_xattrs(fd.get()))
    return drop(false);  // a folder's default ACL, or set-id bits the system dropped
  if (!common::write_all(fd.get(), data)) return drop(common::sys_fail("write", errno));
  if (::fsync(fd.get()) != 0) return drop(common::sys_fail("fsync", errno));
  fd.reset();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    if (err == EPERM || err == EACCES) return false;  // a sticky folder: the file is not ours
    return common::sys_fail("rename", err);
  }
  return true;
}

// The end of the chain of links that starts at `path` (`path` itself when it
// is no link), with its metadata, or nullopt metadata when nothing is there
// yet. Links are followed as the system follows them, up to its limit.
struct Target {
  std::string path;
  std::optional<struct stat> st;
};
common::SysResult<Target> follow_links(std::string path) {
  constexpr int kMaxLinks = 40;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return Target{std::move(path), std::nullopt};
      return common::sys_fail("lstat", errno);
    }
    if (!S_ISLNK(st.st_mode)) return Target{std::move(path), st};
    if (links == kMaxLinks) return common::sys_fail("readlink", ELOOP);
    char to[PATH_MAX];
    ssize_t n = ::readlink(path.c_str(), to, sizeof to);
    if (n < 0) return common::sys_fail("readlink", errno);
    if (n == sizeof to) return common::sys_fail("readlink", ENAMETOOLONG);
    std::filesystem::path next(std::string(to, static_cast<std::size_t>(n)));
    path = (next.is_absolute() ? next : std::filesystem::path(path).parent_path() / next).native();
  }
}

// Writes the file as a careful editor saves it: refused where a write would
// be; replaced whole (readers never see half of it) when that keeps all a
// write keeps: its other names, owner, mode and attributes; otherwise
// written in place. A link is written through to its target, which is
// created when only it is missing; the links themselves stay.
std::expected<void, std::string> write_file(const std::string& path, std::string_view data) {
  if (has_nul(path)) return failed({"open", EINVAL});
  auto found = follow_links(path);
  if (!found) return failed(found.error());
  const std::string& target = found->path;
  if (!found->st) {
    if (auto r = common::write_file_replacing(target, data, temp_beside(target), 0666); !r) return failed(r.error());
    return {};
  }
  const struct stat& st = *found->st;
  if (S_ISDIR(st.st_mode)) return failed({"open", EISDIR});
  if (auto refused = refusal(st.st_mode)) return std::unexpected(*refused);
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed({"faccessat", errno});
  std::filesystem::path parent = std::filesystem::path(target).parent_path();
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      ::faccessat(AT_FDCWD, parent.empty() ? "." : parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
      !has_xattrs(target.c_str())) {
    auto replaced = replace_keeping(target, data, st);
    if (!replaced) return failed(replaced.error());
    if (*replaced) return {};
  }
  return write_in_place(target, data);
}

}  // namespace

std::string io_error_text(int code) {
  std::string text = common::os_error_text(code);
  return code == ENOENT ? "ENOENT: " + text : text;
}

namespace {

constexpr std::size_t base64_size(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 2) / 3 * 4); }

// Room kept free behind a downloaded file's base64: the link writes its reply
// around the text in place when the room is there, rather than copying it.
constexpr std::size_t kReplyRoom = 4096;

// The base64 of what `read` hands on, in a text sized for the expected bytes
// and the reply around them.
template <class Read>
auto encode_read(std::uint64_t expected, std::string& out, Read&& read) {
  out.reserve(base64_size(expected) + kReplyRoom);
  common::Base64Appender encoder(out);
  auto outcome = read([&](std::string_view piece) { encoder.add(piece); });
  encoder.finish();
  return outcome;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (auto bytes = common::base64_decode(text)) return std::move(*bytes);
  return std::unexpected(base64_refusal(text));
}

rpc::RpcResult list_files(const json& params) {
  auto path = path_text_param(params, "abs_path");
  if (!path) return std::unexpected(path.error());
  Dir dir = open_dir(*path, true);
  if (!dir) return failed({"opendir", errno});
  json entries = json::array();
  while (dirent* e = dir.next()) {
    unsigned char type = e->d_type;
    json size = nullptr;
    if (type != DT_DIR && type != DT_LNK) {
      // Linux listings carry no sizes, so files need one stat each.
      struct stat st {};
      if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = type_of(st.st_mode);
        if (type != DT_DIR && type != DT_LNK) size = static_cast<std::uint64_t>(st.st_size);
      } else if (errno == ENOENT) {
        continue;  // removed since it was listed: it is no longer there to show
      }
    }
    entries.push_back({{"is_dir", type == DT_DIR}, {"name", common::lossy_utf8(e->d_name)}, {"size", std::move(size)}});
  }
  if (errno != 0) return failed({"readdir", errno});
  return json{{"entries", std::move(entries)}};
}

rpc::RpcResult find_files(const json& params) {
  auto root = path_text_param(params, "abs_root");
  if (!root) return std::unexpected(root.error());
  const std::string* pattern_text = common::text_member(params, "pattern");
  if (!pattern_text) return std::unexpected(common::missing_param("pattern"));
  const std::string& pattern = *pattern_text;

  json matches = json::array();
  std::vector<std::string> stack{std::move(*root)};
  bool at_root = true;
  while (!stack.empty()) {
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    Dir dir = open_dir(dir_path, at_root);
    at_root = false;
    if (!dir) continue;
    const std::string prefix = child_prefix(dir_path);
    while (dirent* e = dir.next()) {
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = type_of(st.st_mode);
      }
      std::string_view name(e->d_name);
      if (type == DT_DIR) {
        stack.push_back(prefix + e->d_name);
        continue;
      }
      bool hit = is_ascii(name) ? name.find(pattern) != std::string_view::npos
                                : common::lossy_utf8(name).find(pattern) != std::string::npos;
      if (hit) matches.push_back({{"path", path_text(prefix + e->d_name)}});
    }
  }
  return json{{"matches", std::move(matches)}};
}

rpc::RpcResult stat(const json& params) {
  auto path = path_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  if (has_nul(*path)) return failed({"stat", EINVAL});
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json{{"exists", false}, {"is_dir", false}, {"size", 0}};
    return failed({"stat", errno});
  }
  bool is_dir = S_ISDIR(st.st_mode);
  return json{{"exists", true}, {"is_dir", is_dir}, {"size", is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)}};
}

rpc::RpcResult dir_size(const json& params) {
  auto path = path_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  return json{{"bytes", common::walk_dir_size(*path)}};
}

rpc::RpcResult make_dir(const json& params) {
  auto path = path_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  if (auto made = make_dirs(*path); !made) return failed(made.error());
  return json::object();
}

rpc::RpcResult remove(const json& params) {
  auto path = path_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  if (has_nul(*path)) return failed({"lstat", EINVAL});
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json::object();
    return failed({"lstat", errno});
  }
  // Linux has no read-only attribute that stops a delete, so files and links
  // are unlinked directly; a link goes, its target stays.
  common::SysError err{};
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    err = {"remove_all", ec.value()};
  } else if (::unlink(path->c_str()) != 0) {
    err = {"unlink", errno};
  }
  if (err.code != 0 && err.code != ENOENT) return failed(err);
  return json::object();
}

rpc::RpcResult upload_file(const json& params) {
  auto path = path_text_param(params, "abs_path");
  if (!path) return std::unexpected(path.error());
  std::string parent = std::filesystem::path(*path).parent_path().native();
  if (!parent.empty() && parent != *path) {
    if (auto made = make_dirs(parent); !made) return failed(made.error());
  }
  const std::string* content = common::text_member(params, "content_b64");
  if (!content) return std::unexpected(common::missing_param("content_b64"));
  auto bytes = base64_decode(*content);
  if (!bytes) return std::unexpected(bytes.error());
  if (auto written = write_file(*path, *bytes); !written) return std::unexpected(written.error());
  return json::object();
}

rpc::RpcResult download_file(const json& params) {
  auto path = path_text_param(params, "abs_path");
  if (!path) return std::unexpected(path.error());
  if (has_nul(*path)) return failed({"open", EINVAL});
  auto length = common::non_negative(common::member(params, "length"));
  // Without blocking: opening a pipe would otherwise wait for a writer, and
  // reading one for its data.
  common::UniqueFd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return failed({"open", errno});
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed({"fstat", errno});
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::uint64_t limit = UINT64_MAX;
  if (length) {
    limit = *length;
    std::uint64_t offset = common::non_negative(common::member(params, "offset")).value_or(0);
    // A file is read from its start without a seek (a pipe has none); an
    // offset beyond what the file system can address lies past the end.
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
      limit = 0;
    } else if (offset > 0 && ::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
      if (errno != EINVAL) return failed({"lseek", errno});
      limit = 0;
    }
    // Never take more than a sized file still holds past the offset,
    // whatever length was asked for.
    if (sized(st)) limit = std::min(limit, offset >= size ? 0 : size - offset);
  }
  std::string encoded;
  const std::uint64_t expected = std::min<std::uint64_t>(limit, sized(st) ? size : kPiece);
  auto done = encode_read(expected, encoded, [&](auto sink) { return read_upto(fd.get(), st, limit, sink); });
  if (!done) return std::unexpected(done.error());
  if (!length) return json{{"content_b64", std::move(encoded)}};
  return json{{"content_b64", std::move(encoded)}, {"size", size}};
}

rpc::RpcResult os_open(const json& params) {
  auto path = path_text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  if (path->empty() || path->front() != '/') return std::unexpected("path must be absolute: " + path_text(*path));
  if (has_nul(*path)) return failed({"stat", EINVAL});
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return failed({"stat", errno});

  // No shell sees the path: the handler starts from its desktop entry.
  if (auto opened = desktop_open::open_with_default_application(*path); !opened)
    return json{{"error", opened.error()}, {"opened", false}};
  return json{{"opened", true}};
}

}  // namespace fsops
