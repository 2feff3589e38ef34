#include "jobs/job_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "common/fd_io.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"

namespace jobs {

namespace fs = std::filesystem;
using common::UniqueFd;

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
  std::string out;
  // A failed read keeps what came before it: the caller sees a short range.
  (void)common::read_at(file.fd.get(), out, static_cast<std::size_t>(std::min(count, file.size - offset)), offset);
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

// Decimal digits with an optional sign ('-' only when allowed), in range.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus, std::int64_t min,
                                          std::int64_t max) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (!common::ascii::is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max + (negative ? 1 : 0)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// The file's text when it is readable UTF-8 of at most `limit` bytes.
std::optional<std::string> read_utf8(const fs::path& file, std::uint64_t limit) {
  auto text = read_job_file(file, limit);
  if (!text || !unicode::valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

// `file` opened for its owner only: a job's files hold the user's command
// and output. A file the open created has the umask's bits taken, so the mode
// is set again.
UniqueFd open_private(const fs::path& file, int flags) {
  UniqueFd fd(::open(file.c_str(), flags | O_CLOEXEC, 0600));
  if (fd && (flags & O_CREAT) && ::fchmod(fd.get(), 0600) != 0) return UniqueFd();
  return fd;
}

namespace {

// Room for any exit code with white space around it.
constexpr std::uint64_t kExitLimit = 64;

}  // namespace

std::optional<std::int32_t> read_exit_code(const fs::path& job_dir) {
  auto text = read_utf8(job_dir / "exit", kExitLimit);
  if (!text) return std::nullopt;
  auto value = parse_decimal(common::trim(*text), true, std::numeric_limits<std::int32_t>::min(),
                             std::numeric_limits<std::int32_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

// Written whole under a temporary name, then renamed: a reader sees no
// "exit" or a whole one. Not synced to disk: the sync cost about as much as
// the rest of a short job's start and end, and what a power cut can lose
// here is only the code of a job that ended just before it: the job then
// reads as "dead" without a code, the same as any job the cut itself ended.
bool write_exit_code(const fs::path& job_dir, std::int32_t code) {
  const fs::path temp = job_dir / "exit.tmp";
  const std::string text = std::to_string(code);
  // A leftover temporary (or a link put there) is never written through.
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return false;
  UniqueFd fd = open_private(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW);
  if (!fd) return false;
  if (!common::write_all(fd.get(), text) || ::close(fd.release()) != 0 ||
      ::rename(temp.c_str(), (job_dir / "exit").c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

void append_line(const fs::path& log, std::string_view line) {
  if (UniqueFd fd = open_private(log, O_WRONLY | O_APPEND | O_CREAT)) (void)common::write_all(fd.get(), line);
}


// The last `n` lines of `file` as valid text, their line ends as they stand.
std::string tail_text(const fs::path& file, std::uint64_t n) {
  if (n == 0) return {};
  auto opened = open_job_file(file);
  if (!opened) return {};
  std::uint64_t pos = opened->size;
  // Lines of a sparse or endless-lined log are looked for no further back.
  const std::uint64_t stop = pos > kJobTextLimit ? pos - kJobTextLimit : 0;

  // A few lines fit in the first small read; reads grow for more.
  constexpr std::uint64_t kFirstChunk = 8192, kChunk = 65536;
  std::vector<std::string> chunks;  // last chunk first
  std::uint64_t feeds = 0;
  while (pos > stop && feeds <= n) {
    const std::uint64_t step = chunks.size() < 3 ? kFirstChunk << chunks.size() : kChunk;  // 8, 16, 32, 64 KiB
    const std::uint64_t len = std::min(pos - stop, step);
    std::string buf = read_range(*opened, pos - len, len);
    if (buf.size() < len) break;
    pos -= len;
    feeds += static_cast<std::uint64_t>(std::ranges::count(buf, '\n'));
    chunks.push_back(std::move(buf));
  }
  std::string bytes = chunks.size() == 1 ? std::move(chunks.front()) : std::string();
  if (chunks.size() > 1)
    for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) bytes += *it;
  // Only the lines returned are made valid text: a line feed is never part of
  // a multi-byte sequence, so cutting before the conversion changes nothing.
  std::size_t line_end = bytes.size();
  if (line_end > 0 && bytes[line_end - 1] == '\n') --line_end;
  std::size_t cut = 0;
  for (std::uint64_t k = 0; k < n; ++k) {
    const void* feed = line_end > 0 ? ::memrchr(bytes.data(), '\n', line_end) : nullptr;
    if (!feed) {
      cut = 0;
      break;
    }
    cut = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data()) + 1;
    line_end = cut - 1;
  }
  return common::lossy_utf8(std::string_view(bytes).substr(cut));
}

// `text` with each line ended by a bare line feed, as the lines joined would be.
void bare_line_feeds(std::string& text) {
  if (text.find('\r') != std::string::npos) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
      if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') text[out++] = text[i];
    text.resize(out);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
}

std::vector<std::string> tail_lines(const fs::path& file, std::uint64_t n) {
  const std::string text = tail_text(file, n);
  std::vector<std::string> lines;
  for (std::string_view line : common::split_lines(text)) lines.emplace_back(line);
  return lines;
}

std::string lower(std::string_view text) { return unicode::to_lower(text); }

std::vector<std::string> filter_lines(std::vector<std::string> lines, std::string_view needle) {
  std::erase_if(lines, [&](const std::string& line) { return lower(line).find(needle) == std::string::npos; });
  return lines;
}

std::vector<std::string> job_dir_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return names;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (it->is_directory(type_ec)) names.push_back(common::lossy_utf8(it->path().filename().native()));
  }
  return names;
}

}  // namespace jobs
