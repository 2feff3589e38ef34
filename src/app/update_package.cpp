#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/update.hpp"
#include "app/update_internal.hpp"
#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "common/unique_fd.hpp"

// The package: a gzip stream (members may be concatenated) holding a tar
// archive in ustar, GNU or pax form.

namespace update {
namespace fs = std::filesystem;

namespace detail {

bool is_gzip(std::string_view package) {
  return package.size() >= 2 && static_cast<unsigned char>(package[0]) == 0x1f &&
         static_cast<unsigned char>(package[1]) == 0x8b;
}

// Read from /proc: umask(2) cannot read it without changing it.
mode_t creation_mask() {
  mode_t mask = 022;
  if (auto status = common::read_file("/proc/self/status")) {
    if (size_t at = status->find("\nUmask:"); at != std::string::npos) {
      std::string_view rest = std::string_view(*status).substr(at + 8);
      while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\t')) rest.remove_prefix(1);
      mode_t value = 0;
      for (; !rest.empty() && rest[0] >= '0' && rest[0] <= '7'; rest.remove_prefix(1))
        value = value * 8 + (rest[0] - '0');
      mask |= value & 0777;
    }
  }
  return mask;
}

}  // namespace detail

using common::UniqueFd;
using detail::creation_mask;
using common::os_error_text;

using common::ascii::is_digit;

namespace {

class GzipReader {
 public:
  explicit GzipReader(std::string_view data) : data_(data) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipReader() {
    if (ok_) inflateEnd(&zs_);
  }
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Fills exactly `n` bytes; false at a clean end before any byte, an error
  // text for corrupt or truncated data.
  std::expected<bool, std::string> read(char* out, size_t n) {
    if (!ok_) return std::unexpected("gzip data cannot be read");
    size_t got = 0;
    while (got < n) {
      if (ended_) {
        if (got == 0) return false;
        return std::unexpected("the package archive is truncated");
      }
      zs_.next_out = reinterpret_cast<Bytef*>(out + got);
      zs_.avail_out = static_cast<uInt>(n - got);
      int rc = inflate(&zs_, Z_NO_FLUSH);
      got = n - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // Concatenated gzip members form one stream.
        if (zs_.avail_in > 0) {
          if (inflateReset(&zs_) != Z_OK) return std::unexpected("gzip data cannot be read");
        } else {
          ended_ = true;
        }
      } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0) {
        return std::unexpected("the package archive is truncated");
      } else if (rc != Z_OK) {
        return std::unexpected(std::string("the package archive is corrupt: ") +
                               (zs_.msg ? zs_.msg : "inflate failed"));
      }
    }
    return true;
  }

 private:
  std::string_view data_;
  z_stream zs_{};
  bool ok_ = false;
  bool ended_ = false;
};

std::optional<unsigned long long> tar_number(const char* field, size_t len) {
  auto* p = reinterpret_cast<const unsigned char*>(field);
  if (p[0] & 0x80) {  // base-256, for sizes beyond the octal field
    unsigned long long n = p[0] & 0x7f;
    for (size_t i = 1; i < len; ++i) {
      if (n >> 55) return std::nullopt;
      n = (n << 8) | p[i];
    }
    return n;
  }
  unsigned long long n = 0;
  size_t i = 0;
  while (i < len && (field[i] == ' ')) ++i;
  for (; i < len && field[i] >= '0' && field[i] <= '7'; ++i) n = n * 8 + (field[i] - '0');
  for (; i < len; ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  return n;
}

std::string tar_text(const char* field, size_t len) { return std::string(field, strnlen(field, len)); }

// A member name as path components below the staging folder; nothing when it
// would leave it.
std::optional<std::vector<std::string>> member_components(std::string_view name) {
  if (name.starts_with('/')) return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos
                                                                               : slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// A link target stays inside when it is relative, climbs no higher than the
// link's own folder allows, and never climbs after descending (a descent may
// pass through another link, whose "..": would then be resolved elsewhere).
bool link_stays_inside(std::string_view target, size_t depth) {
  if (target.empty() || target.starts_with('/')) return false;
  size_t ups = 0;
  bool descended = false;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    std::string_view part = target.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (descended) return false;
      if (++ups > depth) return false;
    } else if (!part.empty() && part != ".") {
      descended = true;
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

constexpr std::string_view kDamagedHeader = "the package archive has a damaged header";
constexpr std::string_view kTruncated = "the package archive is truncated";

std::string escapes(std::string_view name) {
  return "archive member escapes the staging folder: " + std::string(name);
}

// Names and a size that extension members (GNU long names, pax records) set
// for the one member after them.
struct Pending {
  std::optional<std::string> long_name, long_link;
  std::optional<std::string> pax_path, pax_link;
  std::optional<unsigned long long> pax_size;
};

// A member header with the pending extensions applied.
struct Member {
  std::string name;
  char type;
  unsigned long long size;
  mode_t mode;
  std::string link;
};

class Unpacker {
 public:
  Unpacker(GzipReader& in, int root) : in_(in), root_(root), mask_(creation_mask()) {}

  std::expected<void, std::string> run() {
    for (;;) {
      char h[512];
      auto got = read_header(h);
      if (!got) return std::unexpected(got.error());
      if (!*got) return {};
      auto header_size = tar_number(h + 124, 12);
      if (!header_size) return std::unexpected(std::string(kDamagedHeader));
      char type = h[156];
      unsigned long long size = *header_size;
      if (type != 'x' && type != 'g') size = pending_.pax_size.value_or(size);
      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        if (auto r = read_extension(type, size); !r) return r;
        continue;
      }
      auto member = take_member(h, type, size);
      if (!member) return std::unexpected(member.error());
      if (auto r = add(*member); !r) return r;
    }
  }

  // Directory modes are set last so a read-only folder can still be filled.
  void apply_dir_modes() {
    for (auto& [path, mode] : dir_modes_) {
      if (path.empty()) ::fchmod(root_, mode);
      else ::fchmodat(root_, path.c_str(), mode, 0);
    }
  }

 private:
  // The next header block; false at the end of the archive (the end of the
  // stream or a zero block).
  std::expected<bool, std::string> read_header(char (&h)[512]) {
    auto got = in_.read(h, sizeof h);
    if (!got) return std::unexpected(got.error());
    if (!*got) return false;  // end without the zero blocks
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) return false;
    if (!checksum_ok(h)) return std::unexpected(std::string(kDamagedHeader));
    return true;
  }

  static bool checksum_ok(const char* h) {
    auto stored = tar_number(h + 148, 8);
    if (!stored) return false;
    unsigned long sum = 0;
    for (int i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == *stored;
  }

  // A GNU long name or link ("L", "K") or pax records ("x"; global "g" ones
  // are read and ignored).
  std::expected<void, std::string> read_extension(char type, unsigned long long size) {
    auto body = read_body(size);
    if (!body) return std::unexpected(body.error());
    if (type == 'L') pending_.long_name = tar_text(body->data(), body->size());
    else if (type == 'K') pending_.long_link = tar_text(body->data(), body->size());
    else if (type == 'x' && !parse_pax(*body))
      return std::unexpected(std::string(kDamagedHeader));
    return {};
  }

  // The member that header `h` describes; uses up the pending extensions.
  std::expected<Member, std::string> take_member(const char* h, char type, unsigned long long size) {
    Member m{.name = {}, .type = type, .size = size, .mode = 0, .link = {}};
    if (pending_.pax_path) m.name = *pending_.pax_path;
    else if (pending_.long_name) m.name = *pending_.long_name;
    else {
      m.name = tar_text(h, 100);
      bool ustar = std::memcmp(h + 257, "ustar", 5) == 0;
      std::string prefix = ustar ? tar_text(h + 345, 155) : "";
      if (!prefix.empty()) m.name = prefix + "/" + m.name;
    }
    m.link = pending_.pax_link    ? *pending_.pax_link
             : pending_.long_link ? *pending_.long_link
                                  : tar_text(h + 157, 100);
    pending_ = {};
    auto mode = tar_number(h + 100, 8);
    // Only a pax value can carry a NUL; the system would end the name there.
    if (!mode || m.name.find('\0') != std::string::npos || m.link.find('\0') != std::string::npos)
      return std::unexpected(std::string(kDamagedHeader));
    m.mode = static_cast<mode_t>(*mode & 0777 & ~mask_);
    return m;
  }

  std::expected<std::string, std::string> read_body(unsigned long long size) {
    if (size > (1u << 20)) return std::unexpected(std::string(kDamagedHeader));
    std::string body(size, '\0');
    if (size) {
      auto got = in_.read(body.data(), size);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string(kTruncated));
    }
    if (auto s = skip_padding(size); !s) return std::unexpected(s.error());
    return body;
  }

  std::expected<void, std::string> skip_padding(unsigned long long size) {
    size_t pad = (512 - size % 512) % 512;
    char buf[512];
    if (pad) {
      auto got = in_.read(buf, pad);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string(kTruncated));
    }
    return {};
  }

  // Records "<length> <key>=<value>\n"; keeps path, linkpath and size.
  bool parse_pax(std::string_view body) {
    while (!body.empty()) {
      size_t sp = body.find(' ');
      if (sp == std::string_view::npos) return false;
      size_t len = 0;
      for (char c : body.substr(0, sp)) {
        if (!is_digit(c)) return false;
        len = len * 10 + (c - '0');
        if (len > body.size()) return false;
      }
      if (len <= sp + 1 || body[len - 1] != '\n') return false;
      std::string_view record = body.substr(sp + 1, len - sp - 2);
      size_t eq = record.find('=');
      if (eq == std::string_view::npos) return false;
      std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
      if (key == "path") pending_.pax_path = std::string(value);
      else if (key == "linkpath") pending_.pax_link = std::string(value);
      else if (key == "size") {
        unsigned long long n = 0;
        for (char c : value) {
          if (!is_digit(c)) return false;
          n = n * 10 + (c - '0');
        }
        pending_.pax_size = n;
      }
      body.remove_prefix(len);
    }
    return true;
  }

  // Opens the member's parent folder, creating missing folders; refuses a
  // path through anything that is not a real folder, such as a link.
  std::expected<UniqueFd, std::string> open_parent(const std::vector<std::string>& parts,
                                                   const std::string& name, bool create = true) {
    UniqueFd dir(::fcntl(root_, F_DUPFD_CLOEXEC, 0));
    if (!dir) return std::unexpected(os_error_text("staging folder", errno));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(os_error_text(name, errno));
        fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR) return std::unexpected(escapes(name));
        return std::unexpected(os_error_text(name, errno));
      }
      dir = UniqueFd(fd);
    }
    return dir;
  }

  // Removes a non-folder entry of the same name left by an earlier member.
  static std::expected<void, std::string> clear_leaf(int dir, const std::string& leaf,
                                                     const std::string& name) {
    struct stat st{};
    if (::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode))
      return std::unexpected("the package archive has a file where a folder is: " + name);
    if (::unlinkat(dir, leaf.c_str(), 0) != 0) return std::unexpected(os_error_text(name, errno));
    return {};
  }

  std::expected<void, std::string> add(const Member& m) {
    auto parts = member_components(m.name);
    if (!parts) return std::unexpected(escapes(m.name));
    bool is_file = m.type == '0' || m.type == '\0' || m.type == '7';
    bool is_dir = m.type == '5';
    bool is_link = m.type == '2';
    bool is_hard_link = m.type == '1';
    if (!is_file && !is_dir && !is_link && !is_hard_link)
      return std::unexpected("the package archive holds an unsupported member: " + m.name);

    if (parts->empty()) {  // the archive's root folder
      if (!is_dir) return std::unexpected(escapes(m.name));
      dir_modes_.emplace_back("", m.mode);
      return skip_content(m.size);
    }
    auto dir = open_parent(*parts, m.name);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = parts->back();
    if (is_dir) {
      std::string rel;
      for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;
      return add_folder(dir->get(), leaf, rel, m);
    }
    if (auto c = clear_leaf(dir->get(), leaf, m.name); !c) return c;
    if (is_link) return add_symlink(dir->get(), leaf, parts->size() - 1, m);
    if (is_hard_link) return add_hard_link(dir->get(), leaf, m);
    return write_file(dir->get(), leaf, m);
  }

  std::expected<void, std::string> add_folder(int dir, const std::string& leaf,
                                              const std::string& rel, const Member& m) {
    if (::mkdirat(dir, leaf.c_str(), 0755) != 0) {
      struct stat st{};
      if (errno != EEXIST || ::fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(st.st_mode))
        return std::unexpected(os_error_text(m.name, errno == EEXIST ? EEXIST : errno));
    }
    dir_modes_.emplace_back(rel, m.mode);
    return skip_content(m.size);
  }

  std::expected<void, std::string> add_symlink(int dir, const std::string& leaf, size_t depth,
                                               const Member& m) {
    if (!link_stays_inside(m.link, depth)) return std::unexpected(escapes(m.name) + " -> " + m.link);
    if (::symlinkat(m.link.c_str(), dir, leaf.c_str()) != 0)
      return std::unexpected(os_error_text(m.name, errno));
    return skip_content(m.size);
  }

  // A second name for a file an earlier member wrote: the target names a
  // place inside the staging folder, reached through real folders only.
  std::expected<void, std::string> add_hard_link(int dir, const std::string& leaf, const Member& m) {
    auto target = member_components(m.link);
    if (!target || target->empty()) return std::unexpected(escapes(m.name) + " -> " + m.link);
    auto from = open_parent(*target, m.link, false);
    if (!from) return std::unexpected(from.error());
    struct stat st{};
    if (::fstatat(from->get(), target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return std::unexpected("the package archive links to a file it has not written: " + m.name +
                             " -> " + m.link);
    if (!S_ISREG(st.st_mode))
      return std::unexpected("the package archive holds an unsupported member: " + m.name);
    if (::linkat(from->get(), target->back().c_str(), dir, leaf.c_str(), 0) != 0)
      return std::unexpected(os_error_text(m.name, errno));
    return skip_content(m.size);
  }

  std::expected<void, std::string> write_file(int dir, const std::string& leaf, const Member& m) {
    UniqueFd out(
        ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(os_error_text(m.name, errno));
    std::vector<char> buf(1 << 16);
    for (unsigned long long left = m.size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(left, buf.size()));
      auto got = in_.read(buf.data(), n);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string(kTruncated));
      if (!common::write_all(out.get(), std::string_view(buf.data(), n)))
        return std::unexpected(os_error_text(m.name, errno));
      left -= n;
    }
    if (::fchmod(out.get(), m.mode) != 0) return std::unexpected(os_error_text(m.name, errno));
    return skip_padding(m.size);
  }

  std::expected<void, std::string> skip_content(unsigned long long size) {
    char buf[512];
    for (unsigned long long left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(left, sizeof buf));
      auto got = in_.read(buf, n);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected(std::string(kTruncated));
      left -= n;
    }
    return skip_padding(size);
  }

  GzipReader& in_;
  int root_;
  mode_t mask_;
  Pending pending_;
  std::vector<std::pair<std::string, mode_t>> dir_modes_;
};

}  // namespace

std::expected<void, std::string> unpack_package(std::string_view package, const fs::path& dest) {
  if (!detail::is_gzip(package)) return std::unexpected(std::string(detail::kBadFormat));
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return std::unexpected(os_error_text(dest.string(), errno));
  GzipReader in(package);
  Unpacker unpacker(in, root.get());
  if (auto r = unpacker.run(); !r) return r;
  unpacker.apply_dir_modes();
  return {};
}

}  // namespace update
