#include "app/update.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/http.hpp"
#include "common/identity.hpp"
#include "common/record.hpp"
#include "common/url.hpp"
#include "app/commands.hpp"
#include "common/tasks.hpp"
#include "config/context.hpp"
#include "hub/status_hub.hpp"

extern char** environ;

namespace update {
namespace fs = std::filesystem;
namespace {

// ---------------------------------------------------------------------------
// HTTP

std::string updater_user_agent() { return "ZorbuUpdater/" + std::string(identity::kVersion); }

bool is_loopback_host(const common::Url& url) {
  std::string host = url.host();
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in the parser's dotted form.
  return host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

std::expected<common::HttpReply, std::string> http_get(const std::string& url, const char* accept,
                                                       const HttpLimits& limits) {
  common::HttpOptions options{
      .connect_timeout = limits.connect_timeout,
      .stall_time = limits.stall_time,
      .max_body = limits.max_bytes,
      .headers = {std::string("Accept: ") + accept},
      .user_agent = updater_user_agent(),
  };
  // Redirects are followed here, one request at a time, so that each target
  // passes the same rules as the first URL.
  std::string current = url, from;
  for (int hop = 0;; ++hop) {
    if (auto allowed = check_url(current, from); !allowed) return std::unexpected(allowed.error());
    auto reply = common::HttpRequest(current, options).perform();
    if (!reply) {
      if (reply.error().kind == common::HttpFailure::Kind::too_large)
        return std::unexpected("the download is larger than " + std::to_string(limits.max_bytes) + " bytes");
      return std::unexpected(reply.error().text);
    }
    if (!reply->redirect_url.empty()) {
      if (hop == 10) return std::unexpected("Maximum (10) redirects followed");
      auto was = common::Url::parse(current);
      from = was ? was->scheme() : "";
      current = reply->redirect_url;
      continue;
    }
    return std::move(*reply);
  }
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Manifest

struct PlatformEntry {
  std::string url;
  std::string signature;
};
const record::Schema<PlatformEntry> kPlatformEntry{
    "PlatformEntry",
    {record::required("url", &PlatformEntry::url),
     record::required("signature", &PlatformEntry::signature)},
    record::kObjectOnly};
const record::Schema<PlatformEntry>& record_schema(const PlatformEntry*) { return kPlatformEntry; }

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
const record::Schema<Manifest> kManifest{
    "RemoteRelease",
    {record::required("version", &Manifest::version), record::optional("notes", &Manifest::notes),
     record::optional("pub_date", &Manifest::pub_date),
     record::optional("platforms", &Manifest::platforms), record::optional("url", &Manifest::url),
     record::optional("signature", &Manifest::signature)},
    record::kObjectOnly};

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}

std::string_view strip_v(std::string_view s) {
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// ---------------------------------------------------------------------------
// Minisign

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string bin(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bin.resize(len);
  return bin;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<unsigned char, 8> id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string(kInvalidEncoding));
  auto bin = base64_decode(lines[1]);
  if (!bin || bin->size() != 42) return std::unexpected(std::string(kInvalidEncoding));
  if (bin->compare(0, 2, "Ed") != 0) return std::unexpected("Unexpected signature algorithm");
  PublicKey pk;
  std::memcpy(pk.id.data(), bin->data() + 2, 8);
  std::memcpy(pk.key.data(), bin->data() + 10, pk.key.size());
  return pk;
}

// ---------------------------------------------------------------------------
// Package: gzip stream, tar members

constexpr std::string_view kBadFormat = "invalid updater binary format";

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

struct UniqueFd {
  int fd = -1;
  explicit UniqueFd(int f = -1) : fd(f) {}
  UniqueFd(UniqueFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~UniqueFd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string os_error(std::string_view what, int code) {
  return std::string(what) + ": " + common::os_error_text(code);
}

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

// The process umask, and never less than group and others kept from
// writing. Read from /proc: umask(2) cannot read it without changing it.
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

class Unpacker {
 public:
  Unpacker(GzipReader& in, int root) : in_(in), root_(root), mask_(creation_mask()) {}

  std::expected<void, std::string> run() {
    std::optional<std::string> long_name, long_link;
    std::optional<std::string> pax_path, pax_link;
    std::optional<unsigned long long> pax_size;
    for (;;) {
      char h[512];
      auto got = in_.read(h, sizeof h);
      if (!got) return std::unexpected(got.error());
      if (!*got) return {};  // end without the zero blocks
      if (std::all_of(h, h + 512, [](char c) { return c == 0; })) return {};
      if (!checksum_ok(h)) return std::unexpected("the package archive has a damaged header");
      auto size = tar_number(h + 124, 12);
      if (!size) return std::unexpected("the package archive has a damaged header");
      char type = h[156];
      if (pax_size && type != 'x' && type != 'g') size = *pax_size;

      if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
        auto body = read_body(*size);
        if (!body) return std::unexpected(body.error());
        if (type == 'L') long_name = tar_text(body->data(), body->size());
        else if (type == 'K') long_link = tar_text(body->data(), body->size());
        else if (type == 'x') {
          if (!parse_pax(*body, pax_path, pax_link, pax_size))
            return std::unexpected("the package archive has a damaged header");
        }
        continue;
      }

      std::string name;
      if (pax_path) name = *pax_path;
      else if (long_name) name = *long_name;
      else {
        name = tar_text(h, 100);
        bool ustar = std::memcmp(h + 257, "ustar", 5) == 0;
        std::string prefix = ustar ? tar_text(h + 345, 155) : "";
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      std::string link = pax_link ? *pax_link : long_link ? *long_link : tar_text(h + 157, 100);
      long_name.reset(), long_link.reset(), pax_path.reset(), pax_link.reset(), pax_size.reset();
      auto mode = tar_number(h + 100, 8);
      // Only a pax value can carry a NUL; the system would end the name there.
      if (!mode || name.find('\0') != std::string::npos || link.find('\0') != std::string::npos)
        return std::unexpected("the package archive has a damaged header");

      auto r = member(name, type, *size, static_cast<mode_t>(*mode & 0777 & ~mask_), link);
      if (!r) return r;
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
  static bool checksum_ok(const char* h) {
    auto stored = tar_number(h + 148, 8);
    if (!stored) return false;
    unsigned long sum = 0;
    for (int i = 0; i < 512; ++i)
      sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
    return sum == *stored;
  }

  std::expected<std::string, std::string> read_body(unsigned long long size) {
    if (size > (1u << 20)) return std::unexpected("the package archive has a damaged header");
    std::string body(size, '\0');
    if (size) {
      auto got = in_.read(body.data(), size);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected("the package archive is truncated");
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
      if (!*got) return std::unexpected("the package archive is truncated");
    }
    return {};
  }

  static bool parse_pax(std::string_view body, std::optional<std::string>& path,
                        std::optional<std::string>& link,
                        std::optional<unsigned long long>& size) {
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
      if (key == "path") path = std::string(value);
      else if (key == "linkpath") link = std::string(value);
      else if (key == "size") {
        unsigned long long n = 0;
        for (char c : value) {
          if (!is_digit(c)) return false;
          n = n * 10 + (c - '0');
        }
        size = n;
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
    if (dir.fd < 0) return std::unexpected(os_error("staging folder", errno));
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      int fd = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(dir.fd, parts[i].c_str(), 0755) != 0 && errno != EEXIST)
          return std::unexpected(os_error(name, errno));
        fd = ::openat(dir.fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
          return std::unexpected("archive member escapes the staging folder: " + name);
        return std::unexpected(os_error(name, errno));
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
    if (::unlinkat(dir, leaf.c_str(), 0) != 0) return std::unexpected(os_error(name, errno));
    return {};
  }

  std::expected<void, std::string> member(const std::string& name, char type,
                                          unsigned long long size, mode_t mode,
                                          const std::string& link) {
    auto parts = member_components(name);
    if (!parts) return std::unexpected("archive member escapes the staging folder: " + name);
    bool is_file = type == '0' || type == '\0' || type == '7';
    bool is_dir = type == '5';
    bool is_link = type == '2';
    bool is_hard_link = type == '1';
    if (!is_file && !is_dir && !is_link && !is_hard_link)
      return std::unexpected("the package archive holds an unsupported member: " + name);

    if (parts->empty()) {  // the archive's root folder
      if (!is_dir) return std::unexpected("archive member escapes the staging folder: " + name);
      dir_modes_.emplace_back("", mode);
      return skip_content(size);
    }
    std::string rel;
    for (const auto& p : *parts) rel += (rel.empty() ? "" : "/") + p;

    auto dir = open_parent(*parts, name);
    if (!dir) return std::unexpected(dir.error());
    const std::string& leaf = parts->back();

    if (is_dir) {
      if (::mkdirat(dir->fd, leaf.c_str(), 0755) != 0) {
        struct stat st{};
        if (errno != EEXIST || ::fstatat(dir->fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(st.st_mode))
          return std::unexpected(os_error(name, errno == EEXIST ? EEXIST : errno));
      }
      dir_modes_.emplace_back(rel, mode);
      return skip_content(size);
    }
    if (auto c = clear_leaf(dir->fd, leaf, name); !c) return c;
    if (is_link) {
      if (!link_stays_inside(link, parts->size() - 1))
        return std::unexpected("archive member escapes the staging folder: " + name + " -> " + link);
      if (::symlinkat(link.c_str(), dir->fd, leaf.c_str()) != 0)
        return std::unexpected(os_error(name, errno));
      return skip_content(size);
    }
    if (is_hard_link) {
      // A second name for a file an earlier member wrote: the target names a
      // place inside the staging folder, reached through real folders only.
      auto target = member_components(link);
      if (!target || target->empty())
        return std::unexpected("archive member escapes the staging folder: " + name + " -> " + link);
      auto from = open_parent(*target, link, false);
      if (!from) return std::unexpected(from.error());
      struct stat st{};
      if (::fstatat(from->fd, target->back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected("the package archive links to a file it has not written: " + name + " -> " + link);
      if (!S_ISREG(st.st_mode))
        return std::unexpected("the package archive holds an unsupported member: " + name);
      if (::linkat(from->fd, target->back().c_str(), dir->fd, leaf.c_str(), 0) != 0)
        return std::unexpected(os_error(name, errno));
      return skip_content(size);
    }
    UniqueFd out(::openat(dir->fd, leaf.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0) return std::unexpected(os_error(name, errno));
    std::vector<char> buf(1 << 16);
    for (unsigned long long left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(left, buf.size()));
      auto got = in_.read(buf.data(), n);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected("the package archive is truncated");
      for (size_t off = 0; off < n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, n - off);
        if (w < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(os_error(name, errno));
        }
        off += static_cast<size_t>(w);
      }
      left -= n;
    }
    if (::fchmod(out.fd, mode) != 0) return std::unexpected(os_error(name, errno));
    return skip_padding(size);
  }

  std::expected<void, std::string> skip_content(unsigned long long size) {
    char buf[512];
    for (unsigned long long left = size; left > 0;) {
      size_t n = static_cast<size_t>(std::min<unsigned long long>(left, sizeof buf));
      auto got = in_.read(buf, n);
      if (!got) return std::unexpected(got.error());
      if (!*got) return std::unexpected("the package archive is truncated");
      left -= n;
    }
    return skip_padding(size);
  }

  GzipReader& in_;
  int root_;
  mode_t mask_;
  std::vector<std::pair<std::string, mode_t>> dir_modes_;
};

// A regular file with an execute bit; a link does not count.
bool is_program(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111);
}

}  // namespace

// ---------------------------------------------------------------------------

Config default_config(const context::AppConfig& app) {
  Config c;
  c.pubkey = app.updater_pubkey();
  c.current_version = app.version;
  return c;
}

std::vector<std::string> target_keys() { return {"linux-" + identity::arch()}; }

std::expected<std::string, std::string> endpoint(const Config& config) {
  std::string text = config.origin;
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto url = common::Url::parse(text + std::string(kManifestPath));
  if (!url) return std::unexpected(url.error());
  return url->href();
}

std::expected<void, std::string> check_url(std::string_view text, std::string_view from) {
  auto url = common::Url::parse(text);
  bool allowed = url && (url->scheme() == "https" ||
                         (url->scheme() == "http" && is_loopback_host(*url) && from != "https"));
  if (allowed) return {};
  if (url && url->scheme() == "http" && from == "https")
    return std::unexpected("refusing a redirect from https to http: " + std::string(text));
  return std::unexpected("the update URL must use https (http only on this computer): " +
                         std::string(text));
}

std::expected<std::optional<Release>, std::string> parse_manifest(
    std::string_view body, std::string_view current, const std::vector<std::string>& targets) {
  auto doc = record::parse<Manifest>(body, kManifest);
  if (!doc) return std::unexpected(doc.error());
  auto version = context::parse_semver(strip_v(doc->version));
  if (!version) return std::unexpected(version.error());
  if (!doc->platforms) {
    if (!doc->url) return std::unexpected(std::string("missing field `platforms`"));
    if (!doc->signature) return std::unexpected(std::string("missing field `signature`"));
  }

  auto cur = context::parse_semver(strip_v(current));
  if (!cur) return std::unexpected(cur.error());
  if (context::compare(*version, *cur) <= 0) return std::optional<Release>();

  Release r{version->text(), doc->notes, "", ""};
  if (!doc->platforms) {
    r.url = *doc->url, r.signature = *doc->signature;
    return r;
  }
  for (const auto& key : targets) {
    if (auto it = doc->platforms->find(key); it != doc->platforms->end()) {
      r.url = it->second.url;
      r.signature = it->second.signature;
      return r;
    }
  }
  if (targets.size() == 1)
    return std::unexpected("the platform `" + targets[0] +
                           "` was not found in the response `platforms` object");
  return std::unexpected("None of the fallback platforms `[" + joined(targets) +
                         "]` were found in the response `platforms` object");
}

std::expected<std::optional<Release>, std::string> check(const Config& config) {
  auto url = endpoint(config);
  if (!url) return std::unexpected(url.error());
  auto reply = http_get(*url, "application/json", config.limits);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204) return std::optional<Release>();
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("Could not fetch a valid release JSON from the remote");
  std::string current = config.current_version.empty() ? std::string(identity::kVersion)
                                                       : config.current_version;
  return parse_manifest(reply->body, current,
                        config.targets.empty() ? target_keys() : config.targets);
}

ojson update_info(const std::optional<Release>& release) {
  if (!release) return nullptr;
  ojson info = ojson::object();
  info["version"] = release->version;
  info["notes"] = release_note_lines(release->notes);
  return info;
}

namespace {

// Unicode White_Space, as a UTF-8 sequence at the front or back of `s`.
size_t space_at_front(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  return 0;
}

size_t space_at_back(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::vector<std::string> release_note_lines(std::optional<std::string_view> notes) {
  std::vector<std::string> out;
  if (!notes) return out;
  for (std::string_view line : split_lines(*notes)) {
    while (size_t n = space_at_front(line)) line.remove_prefix(n);
    while (size_t n = space_at_back(line)) line.remove_suffix(n);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey, std::string_view version) {
  ensure_sodium();
  auto sig_file = base64_decode(signature);
  if (!sig_file)
    return std::unexpected(
        "The update signature cannot be decoded as base64; it must be the content of the "
        "signature file");
  auto key_file = base64_decode(pubkey);
  if (!key_file)
    return std::unexpected(
        "The public key cannot be decoded as base64; it must be the content of the public-key "
        "file");
  auto pk = parse_public_key(*key_file);
  if (!pk) return std::unexpected(pk.error());

  auto lines = split_lines(*sig_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(kInvalidEncoding));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string(kInvalidEncoding));
  bool prehashed;
  if (sig->compare(0, 2, "ED") == 0) prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0) prehashed = false;
  else return std::unexpected("Unexpected signature algorithm");
  if (std::memcmp(sig->data() + 2, pk->id.data(), 8) != 0)
    return std::unexpected("The signature was created with a different key than the one provided");

  auto* s64 = reinterpret_cast<const unsigned char*>(sig->data() + 10);
  int rc;
  if (prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(s64, hash, sizeof hash, pk->key.data());
  } else {
    rc = crypto_sign_verify_detached(s64, reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), pk->key.data());
  }
  if (rc != 0) return std::unexpected("The signature verification failed");

  std::string_view trusted = lines[2].substr(kTrusted.size());
  std::string signed_text(reinterpret_cast<const char*>(s64), crypto_sign_BYTES);
  signed_text += trusted;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_text.data()),
                                  signed_text.size(), pk->key.data()) != 0)
    return std::unexpected("The signature verification failed");

  std::optional<std::string_view> signed_version;
  for (std::string_view rest = trusted;;) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version)
    return std::unexpected(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  if (strip_v(*signed_version) != strip_v(version))
    return std::unexpected("The update was signed for version " + std::string(*signed_version) +
                           " but the update endpoint announced version " + std::string(version) +
                           ". The endpoint response may have been tampered with to force "
                           "installing a different release.");
  return {};
}

std::expected<void, std::string> unpack_package(std::string_view package, const fs::path& dest) {
  if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1f ||
      static_cast<unsigned char>(package[1]) != 0x8b)
    return std::unexpected(std::string(kBadFormat));
  UniqueFd root(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.fd < 0) return std::unexpected(os_error(dest.string(), errno));
  GzipReader in(package);
  Unpacker unpacker(in, root.fd);
  if (auto r = unpacker.run(); !r) return r;
  unpacker.apply_dir_modes();
  return {};
}

std::expected<fs::path, std::string> install_package(std::string_view package,
                                                     const fs::path& install_dir,
                                                     const std::string& program) {
  if (package.size() < 2 || static_cast<unsigned char>(package[0]) != 0x1f ||
      static_cast<unsigned char>(package[1]) != 0x8b)
    return std::unexpected(std::string(kBadFormat));
  fs::path dir = install_dir.lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();
  std::string templ = (dir.parent_path() / ("." + dir.filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(templ.data())) return std::unexpected(os_error(templ, errno));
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
  if (synced.fd < 0 || ::syncfs(synced.fd) != 0) {
    int code = errno;
    discard();
    return std::unexpected(os_error(staging.string(), code));
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0) {
    int code = errno;
    discard();
    return std::unexpected(os_error(dir.string(), code));
  }
  // `staging` now holds the old tree; the running program keeps its open files.
  discard();
  return dir / program;
}

namespace {

std::vector<std::string> own_arguments() {
  std::vector<std::string> args;
  auto cmdline = common::read_file("/proc/self/cmdline");
  if (!cmdline) return args;
  std::string_view rest = *cmdline;
  bool first = true;
  while (!rest.empty()) {
    size_t nul = rest.find('\0');
    if (!first) args.emplace_back(rest.substr(0, nul));
    first = false;
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return args;
}

}  // namespace

void relaunch_and_exit(const fs::path& program) {
  std::vector<std::string> args = own_arguments();
  std::vector<char*> argv;
  std::string exe = program.string();
  argv.push_back(exe.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), &actions, &attr, argv.data(), environ);
  if (rc != 0)
    std::fprintf(stderr, "relaunch of %s failed: %s\n", exe.c_str(), common::os_error_text(rc).c_str());
  ::_exit(0);
}

InstallTarget running_install() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return {exe.parent_path(), exe.filename().string()};
}

std::expected<ojson, std::string> update_check(const Config& config, const Emit& emit) {
  auto release = check(config);
  if (!release) return std::unexpected(release.error());
  ojson info = update_info(*release);
  if (emit) emit("desktop://update", json::parse(common::dump(info)));
  return info;
}

std::expected<void, std::string> update_install(const Config& config, const InstallTarget& target,
                                                const Relaunch& relaunch) {
  auto release = check(config);
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::unexpected("已是最新版本");
  const Release& r = **release;
  auto download = http_get(r.url, "application/octet-stream", config.limits);
  if (!download) return std::unexpected(download.error());
  if (download->status < 200 || download->status > 299) {
    std::string status = std::to_string(download->status);
    if (auto reason = reason_phrase(download->status); !reason.empty())
      status += " " + std::string(reason);
    return std::unexpected("Download request failed with status: " + status);
  }
  if (auto v = verify_signature(download->body, r.signature, config.pubkey, r.version); !v)
    return std::unexpected(v.error());
  auto program = install_package(download->body, target.install_dir, target.program);
  if (!program) return std::unexpected(program.error());
  relaunch(*program);
  return std::unexpected("the updated program was installed but could not be started");
}

void add_update_commands(commands::Dispatcher& dispatcher, CommandDeps deps) {
  auto shared = std::make_shared<const CommandDeps>(std::move(deps));
  dispatcher.add({"update_check", commands::Kind::Async, [shared](const json&) -> commands::Reply {
                    auto info = update_check(shared->config, shared->emit);
                    if (!info) return std::unexpected(info.error());
                    return commands::reply(*info);
                  }});
  dispatcher.add({"update_install", commands::Kind::Async, [shared](const json&) -> commands::Reply {
                    auto done = update_install(shared->config, shared->target, shared->relaunch);
                    return std::unexpected(done ? std::string("the update was not installed")
                                                : done.error());
                  }});
}

// ---------------------------------------------------------------------------
// Watch task

namespace {

class WatcherImpl : public Watcher, public std::enable_shared_from_this<WatcherImpl> {
 public:
  WatcherImpl(boost::asio::io_context& io, WatchOptions options)
      : timer_(boost::asio::make_strand(io)), options_(std::move(options)) {}

  void start() { arm(options_.first_delay); }

  void stop() override {
    stopped_ = true;
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void arm(std::chrono::milliseconds delay) {
    if (stopped_) return;
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      tasks::spawn_blocking([self] { self->run_check(); });
    });
  }

  void run_check() {
    if (stopped_) return;
    auto release = check(options_.config);
    if (!stopped_) {
      if (release) {
        if (options_.emit) {
          try {
            options_.emit("desktop://update", json::parse(common::dump(update_info(*release))));
          } catch (...) {
            // A failed emit is ignored; the next check announces again.
          }
        }
      } else if (options_.warn) {
        options_.warn(release.error());
      }
    }
    boost::asio::post(timer_.get_executor(),
                      [self = shared_from_this()] { self->arm(self->options_.interval); });
  }

  boost::asio::steady_timer timer_;  // on a strand: stop() and re-arming may race
  WatchOptions options_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io, WatchOptions options) {
  auto watcher = std::make_shared<WatcherImpl>(io, std::move(options));
  boost::asio::post(io, [watcher] { watcher->start(); });
  return watcher;
}

std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io,
                                           std::shared_ptr<state::Hub> hub, Emit emit,
                                           Config config, std::chrono::milliseconds first_delay,
                                           std::chrono::milliseconds interval) {
  WatchOptions options;
  options.first_delay = first_delay;
  options.interval = interval;
  options.config = std::move(config);
  options.emit = std::move(emit);
  options.warn = [hub = std::move(hub)](const std::string& detail) {
    state::push_activity(*hub, "warn", "update_check", detail);
  };
  return update_watch_task(io, std::move(options));
}

}  // namespace update
