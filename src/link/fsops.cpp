#include "link/fsops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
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

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/paths.hpp"

namespace fsops {
namespace {

using Unexpected = std::unexpected<std::string>;

// Required path parameter, as the native text.
std::expected<std::string, std::string> path_param(const json& params, std::string_view key) {
  auto path = paths::path_param(params, key);
  if (!path) return Unexpected(path.error());
  return std::move(*path).native();
}

std::string path_text(const std::string& path) { return paths::to_forward_slashes(path); }

// A path with a NUL byte would silently name a shorter path at the system
// call; it fails the way the system refuses a bad argument instead.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

Unexpected fail(int code) { return Unexpected(io_error_text(code)); }

// A non-negative integer number; anything else counts as absent.
std::optional<std::uint64_t> number_param(const json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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
  dirent* next() {
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d_);
      if (!e) return nullptr;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      return e;
    }
  }

 private:
  DIR* d_;
};

// Opens a directory for listing. The root of a call follows links as any
// path does; folders found during a walk are entered only when they are
// still real folders (one swapped for a link meanwhile is not followed).
Dir open_dir(const std::string& path, bool follow) {
  if (has_nul(path)) {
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
int make_dirs(const std::string& path) {
  if (has_nul(path)) return EINVAL;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = std::filesystem::path(path).parent_path().native();
    if (!parent.empty() && parent != path) {
      if (int perr = make_dirs(parent)) return perr;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// The pieces a file is read in and handed on, a multiple of 3 so that base64
// rarely carries bytes from one piece to the next.
constexpr std::size_t kPiece = 3 << 16;

// Reads at most `limit` bytes from the current position, handing each piece
// to `sink`. Answers 0 or the error number.
template <class Sink>
int read_some(int fd, std::size_t limit, Sink&& sink) {
  std::vector<char> buf(std::min(limit, kPiece));
  for (std::size_t got = 0; got < limit;) {
    ssize_t n = ::read(fd, buf.data(), std::min(limit - got, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  return 0;
}

// What a whole read takes beyond the size a file claims: devices, pipes and
// /proc claim none, and some never end. Encoded, it stays far below the
// link's 1 GiB message limit.
constexpr std::size_t kBeyondSize = std::size_t{64} << 20;
// A pipe or device that has nothing to give is waited for this long at a
// time, and no read of one lasts longer than the whole limit.
constexpr auto kSilence = std::chrono::seconds(2);
constexpr auto kUnsizedTime = std::chrono::seconds(30);

// Reads a descriptor opened without blocking to its end, handing each piece
// to `sink` as it comes, so the file is never held whole. `st` is what the
// file claims.
template <class Sink>
std::expected<void, std::string> read_to_end(int fd, const struct stat& st, Sink&& sink) {
  const bool regular = S_ISREG(st.st_mode);
  const auto size = regular ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t most = size + kBeyondSize;
  const auto deadline = std::chrono::steady_clock::now() + kUnsizedTime;
  std::vector<char> buf(kPiece);
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Unexpected(std::string("no end within 30 s"));
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, kSilence).count()));
      if (ready < 0 && errno != EINTR) return fail(errno);
      if (ready == 0 && left > kSilence) return Unexpected(std::string("no data within 2 s"));
      continue;
    }
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (got + static_cast<std::size_t>(n) > most)
      return Unexpected(std::string(regular ? "grew by more than 64 MiB while it was read"
                                            : "no size known in advance and more than 64 MiB"));
    got += static_cast<std::size_t>(n);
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

std::string hex_suffix() {
  std::uint64_t r = 0;
  if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&r);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return buf;
}

int write_all(int fd, std::string_view data) {
  for (std::size_t off = 0; off < data.size();) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    off += static_cast<std::size_t>(n);
  }
  return 0;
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
// so that a full disk refuses before any byte changes.
int write_in_place(const std::string& target, std::string_view data, bool regular) {
  Fd fd(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return errno;
  if (!regular) return write_all(fd.get(), data);
  if (!data.empty() && ::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(data.size())) != 0 &&
      errno != EOPNOTSUPP && errno != ENOSYS)
    return errno;
  if (int err = write_all(fd.get(), data)) return err;
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) return errno;
  if (::fsync(fd.get()) != 0) return errno;
  return 0;
}

// Stands in for `old` through a temporary renamed over it, when the new file
// can have the old one's owner and mode and nothing else; nullopt when it
// cannot (nothing was changed), else 0 or the error.
std::optional<int> replace_keeping(const std::string& target, std::string_view data, const struct stat& old) {
  std::filesystem::path p(target);
  std::string temp = (p.parent_path() / ("." + p.filename().native() + "." + hex_suffix() + ".tmp")).native();
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return std::nullopt;
  auto drop = [&](std::optional<int> result) {
    fd.close();
    ::unlink(temp.c_str());
    return result;
  };
  struct stat now {};
  // Owner before mode: a change of owner clears set-id bits.
  if (::fstat(fd.get(), &now) != 0) return drop(std::nullopt);
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    return drop(std::nullopt);
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0 || ::fstat(fd.get(), &now) != 0) return drop(std::nullopt);
  if (now.st_uid != old.st_uid || now.st_gid != old.st_gid || (now.st_mode & 07777) != (old.st_mode & 07777) ||
      has_xattrs(fd.get()))
    return drop(std::nullopt);  // a folder's default ACL, or set-id bits the system dropped
  if (int err = write_all(fd.get(), data)) return drop(err);
  if (::fsync(fd.get()) != 0) return drop(errno);
  fd.close();
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    if (err == EPERM || err == EACCES) return std::nullopt;  // a sticky folder: the file is not ours
    return err;
  }
  return 0;
}

// Writes the file as a careful editor saves it: refused where a write would
// be; replaced whole (readers never see half of it) when that keeps all a
// write keeps: its other names, owner, mode and attributes; otherwise
// written in place. A link is written through to its target.
int write_file(const std::string& path, std::string_view data) {
  if (has_nul(path)) return EINVAL;
  std::string target = path;
  struct stat st {};
  bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
      exists = ::stat(target.c_str(), &st) == 0;
    } else {
      exists = false;  // dangling: the file is created in the link's place
    }
  }
  std::filesystem::path p(target);
  if (!exists) {
    std::filesystem::path temp = p.parent_path() / ("." + p.filename().native() + "." + hex_suffix() + ".tmp");
    if (auto r = common::write_file_replacing(p, data, temp, 0666); !r) return r.error().code;
    return 0;
  }
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return errno;
  const bool regular = S_ISREG(st.st_mode);
  std::string parent = p.parent_path().empty() ? "." : p.parent_path().native();
  if (regular && st.st_nlink == 1 && ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
      !has_xattrs(target.c_str())) {
    if (auto replaced = replace_keeping(target, data, st)) return *replaced;
  }
  return write_in_place(target, data, regular);
}

}  // namespace

std::string io_error_text(int code) {
  std::string text = common::os_error_text(code);
  return code == ENOENT ? "ENOENT: " + text : text;
}

namespace {

// Whole groups of 3 bytes as 4 symbols.
void encode_groups(const unsigned char* in, std::size_t groups, char* o) {
  for (std::size_t g = 0; g < groups; ++g, in += 3) {
    std::uint32_t v = (in[0] << 16) | (in[1] << 8) | in[2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
}

// Base64 appended to a text as the bytes arrive in pieces of any size.
class Base64Appender {
 public:
  explicit Base64Appender(std::string& out) : out_(out) {}

  void add(std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t n = bytes.size();
    while (held_ > 0 && held_ < 3 && n > 0) {
      carry_[held_++] = *in++;
      --n;
    }
    if (held_ == 3) {
      append_groups(carry_, 1);
      held_ = 0;
    }
    append_groups(in, n / 3);
    for (std::size_t k = n / 3 * 3; k < n; ++k) carry_[held_++] = in[k];
  }

  // The last 1 or 2 bytes, padded.
  void finish() {
    if (held_ == 0) return;
    std::uint32_t v = (carry_[0] << 16) | (held_ == 2 ? carry_[1] << 8 : 0);
    char last[4] = {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], held_ == 2 ? kAlphabet[(v >> 6) & 63] : '=', '='};
    out_.append(last, 4);
    held_ = 0;
  }

 private:
  void append_groups(const unsigned char* in, std::size_t groups) {
    if (groups == 0) return;
    // Past the room reserved (a file that grew, a pipe), grow by doubling.
    if (const std::size_t need = out_.size() + groups * 4; need > out_.capacity())
      out_.reserve(std::max(need, out_.capacity() * 2));
    out_.resize_and_overwrite(out_.size() + groups * 4, [&](char* p, std::size_t size) {
      encode_groups(in, groups, p + size - groups * 4);
      return size;
    });
  }

  std::string& out_;
  unsigned char carry_[3] = {};
  std::size_t held_ = 0;
};

constexpr std::size_t base64_size(std::uint64_t bytes) { return static_cast<std::size_t>((bytes + 2) / 3 * 4); }

// Room kept free behind a downloaded file's base64: the link writes its reply
// around the text in place when the room is there, rather than copying it.
constexpr std::size_t kReplyRoom = 4096;

// The base64 of what `read` hands on, in a text sized for the expected bytes
// and the reply around them.
template <class Read>
auto encode_read(std::uint64_t expected, std::string& out, Read&& read) {
  out.reserve(base64_size(expected) + kReplyRoom);
  Base64Appender encoder(out);
  auto outcome = read([&](std::string_view piece) { encoder.add(piece); });
  encoder.finish();
  return outcome;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(base64_size(bytes.size()));
  Base64Appender encoder(out);
  encoder.add(bytes);
  encoder.finish();
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto symbol_error = [&](std::size_t k) {
    return Unexpected("Invalid symbol " + std::to_string(byte(k)) + ", offset " + std::to_string(k) + ".");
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
  if (symbols % 4 == 1) return Unexpected("Invalid input length: " + std::to_string(symbols));
  if (symbols % 4 != 0) {
    std::size_t last = symbols - 1;
    int unused_bits_mask = symbols % 4 == 2 ? 0x0F : 0x03;
    if (kDecode[byte(last)] & unused_bits_mask)
      return Unexpected("Invalid last symbol " + std::to_string(byte(last)) + ", offset " + std::to_string(last) + ".");
  }
  if (n - symbols != (4 - symbols % 4) % 4) return Unexpected(std::string("Invalid padding"));

  std::string out;
  out.resize(symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1));
  char* o = out.data();
  std::size_t k = 0;
  for (; k + 4 <= symbols; k += 4) {
    std::uint32_t v = (kDecode[byte(k)] << 18) | (kDecode[byte(k + 1)] << 12) | (kDecode[byte(k + 2)] << 6) |
                      kDecode[byte(k + 3)];
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  if (symbols - k >= 2) {
    std::uint32_t v = (kDecode[byte(k)] << 18) | (kDecode[byte(k + 1)] << 12);
    if (symbols - k == 3) v |= kDecode[byte(k + 2)] << 6;
    *o++ = static_cast<char>(v >> 16);
    if (symbols - k == 3) *o++ = static_cast<char>(v >> 8);
  }
  return out;
}

rpc::RpcResult list_files(const json& params) {
  auto path = path_param(params, "abs_path");
  if (!path) return Unexpected(path.error());
  Dir dir = open_dir(*path, true);
  if (!dir) return fail(errno);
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
  if (errno != 0) return fail(errno);
  return json{{"entries", std::move(entries)}};
}

rpc::RpcResult find_files(const json& params) {
  auto root = path_param(params, "abs_root");
  if (!root) return Unexpected(root.error());
  if (!params.contains("pattern") || !params["pattern"].is_string()) return Unexpected(std::string("missing pattern"));
  const std::string& pattern = params["pattern"].get_ref<const std::string&>();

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
  auto path = path_param(params, "path");
  if (!path) return Unexpected(path.error());
  if (has_nul(*path)) return fail(EINVAL);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json{{"exists", false}, {"is_dir", false}, {"size", 0}};
    return fail(errno);
  }
  bool is_dir = S_ISDIR(st.st_mode);
  return json{{"exists", true}, {"is_dir", is_dir}, {"size", is_dir ? 0 : static_cast<std::uint64_t>(st.st_size)}};
}

std::uint64_t walk_dir_size(const std::filesystem::path& path) {
  const std::string& root = path.native();
  struct stat st {};
  if (has_nul(root) || ::lstat(root.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
  // An explicit stack: trees may be deeper than the thread's stack allows.
  std::uint64_t total = 0;
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    Dir dir = open_dir(dir_path, false);
    if (!dir) continue;
    const std::string prefix = child_prefix(dir_path);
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

rpc::RpcResult dir_size(const json& params) {
  auto path = path_param(params, "path");
  if (!path) return Unexpected(path.error());
  return json{{"bytes", walk_dir_size(*path)}};
}

rpc::RpcResult make_dir(const json& params) {
  auto path = path_param(params, "path");
  if (!path) return Unexpected(path.error());
  if (int err = make_dirs(*path)) return fail(err);
  return json::object();
}

rpc::RpcResult remove(const json& params) {
  auto path = path_param(params, "path");
  if (!path) return Unexpected(path.error());
  if (has_nul(*path)) return fail(EINVAL);
  struct stat st {};
  if (::lstat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return json::object();
    return fail(errno);
  }
  // Linux has no read-only attribute that stops a delete, so files and links
  // are unlinked directly; a link goes, its target stays.
  int err = 0;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    std::filesystem::remove_all(*path, ec);
    err = ec.value();
  } else if (::unlink(path->c_str()) != 0) {
    err = errno;
  }
  if (err != 0 && err != ENOENT) return fail(err);
  return json::object();
}

rpc::RpcResult upload_file(const json& params) {
  auto path = path_param(params, "abs_path");
  if (!path) return Unexpected(path.error());
  std::string parent = std::filesystem::path(*path).parent_path().native();
  if (!parent.empty() && parent != *path) {
    if (int err = make_dirs(parent)) return fail(err);
  }
  if (!params.contains("content_b64") || !params["content_b64"].is_string())
    return Unexpected(std::string("missing content_b64"));
  auto bytes = base64_decode(params["content_b64"].get_ref<const std::string&>());
  if (!bytes) return Unexpected(bytes.error());
  if (int err = write_file(*path, *bytes)) return fail(err);
  return json::object();
}

rpc::RpcResult download_file(const json& params) {
  auto path = path_param(params, "abs_path");
  if (!path) return Unexpected(path.error());
  if (has_nul(*path)) return fail(EINVAL);
  auto length = number_param(params, "length");
  // Without blocking: opening a pipe would otherwise wait for a writer, and
  // reading one for its data.
  Fd fd(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return fail(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);

  std::string encoded;
  if (!length) {
    auto done = encode_read(size, encoded, [&](auto sink) { return read_to_end(fd.get(), st, sink); });
    if (!done) return Unexpected(done.error());
    return json{{"content_b64", std::move(encoded)}};
  }

  std::uint64_t offset = number_param(params, "offset").value_or(0);
  if (offset > static_cast<std::uint64_t>(LLONG_MAX)) return fail(EINVAL);
  if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) return fail(errno);
  // Never take more than the file still holds past the offset, whatever
  // length was asked for.
  std::uint64_t left = offset >= size ? 0 : size - offset;
  const auto limit = static_cast<std::size_t>(std::min(*length, left));
  if (int err = encode_read(limit, encoded, [&](auto sink) { return read_some(fd.get(), limit, sink); })) return fail(err);
  return json{{"content_b64", std::move(encoded)}, {"size", size}};
}

rpc::RpcResult os_open(const json& params) {
  auto path = path_param(params, "path");
  if (!path) return Unexpected(path.error());
  if (path->empty() || path->front() != '/') return Unexpected("path must be absolute: " + path_text(*path));
  if (has_nul(*path)) return fail(EINVAL);
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return fail(errno);

  // The system's default handler for the file's type (a file manager for a
  // folder) is started directly from its desktop entry; no shell sees the path.
  GFile* file = g_file_new_for_path(path->c_str());
  gchar* uri = g_file_get_uri(file);
  GError* error = nullptr;
  gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  g_object_unref(file);
  if (opened) return json{{"opened", true}};
  std::string message = error ? common::lossy_utf8(error->message) : "cannot open";
  if (error) g_error_free(error);
  return json{{"error", message}, {"opened", false}};
}

}  // namespace fsops
