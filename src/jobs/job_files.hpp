#pragma once
// Reading the files of a job directory (and the service records beside it).
// A job runs as this user and may put anything in place of its own files: a
// FIFO, whose open would wait for a writer; a link to /dev/zero, which never
// ends; a sparse file of terabytes. So every reader opens without blocking,
// reads only regular files, and never more than a bound it names.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace jobs {

// A regular file open for reading, and its size when it was opened.
struct JobFile {
  common::UniqueFd fd;
  std::uint64_t size = 0;
};

// Opens `file` without blocking; anything but a regular file (after links)
// fails with EINVAL, and a device is not opened at all.
common::SysResult<JobFile> open_job_file(const std::filesystem::path& file);

// Up to `count` bytes from `offset`, never past the size the file had when
// opened (what a job appends meanwhile is not read); fewer when a read fails.
std::string read_range(const JobFile& file, std::uint64_t offset, std::uint64_t count);

// The whole file when it holds at most `limit` bytes, else EFBIG.
common::SysResult<std::string> read_job_file(const std::filesystem::path& file, std::uint64_t limit);

// The bound of a job's text files ("cmd", "service", "port") and of the
// service records.
inline constexpr std::uint64_t kJobTextLimit = 16 << 20;

// Decimal digits with an optional sign ('-' only when allowed), in range.
std::optional<std::int64_t> parse_decimal(std::string_view text, bool allow_minus, std::int64_t min,
                                          std::int64_t max);
// The file's text when it is readable UTF-8 of at most `limit` bytes.
std::optional<std::string> read_utf8(const std::filesystem::path& file, std::uint64_t limit = kJobTextLimit);
// `file` opened (created) for its owner only, whatever the umask.
common::UniqueFd open_private(const std::filesystem::path& file, int flags);

// --- the files of a job ----------------------------------------------------

std::optional<std::int32_t> read_exit_code(const std::filesystem::path& job_dir);
// False when "exit" could not be written.
bool write_exit_code(const std::filesystem::path& job_dir, std::int32_t code);
// Appends one line to the job's log, creating it; failures are ignored.
void append_line(const std::filesystem::path& log, std::string_view line);

// The last `n` lines of a file, read backwards in chunks of at most 64 KiB
// until more than n line feeds are in hand, and never further back than
// kJobTextLimit bytes from the end. "\r\n" ends a line like "\n". A file
// that is no regular file has no lines.
std::vector<std::string> tail_lines(const std::filesystem::path& file, std::uint64_t n);
// The same lines as one valid text, their line ends as they stand.
std::string tail_text(const std::filesystem::path& file, std::uint64_t n);
// `text` with each line ended by a bare line feed, as the lines joined would be.
void bare_line_feeds(std::string& text);
// Lines whose full lower-case form contains `needle` (already lower case).
std::vector<std::string> filter_lines(std::vector<std::string> lines, std::string_view needle);
// Full Unicode lower-casing.
std::string lower(std::string_view text);
// Names of the sub-directories of `folder` (links to directories count).
std::vector<std::string> job_dir_names(const std::filesystem::path& folder);

}  // namespace jobs
