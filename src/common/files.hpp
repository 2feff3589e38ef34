#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Whether the umask narrows the mode a new file is given: it does for the
// user's own files; the program's files get their mode whatever it is.
enum class Umask { narrows, ignored };

// Writes `data` to `temp` in the same folder, flushes it and renames it over
// `path`, so readers see the old file or the new one, never a torn one.
// The temporary is created anew (a leftover one is removed first), so the
// file gets `mode` (less the umask where it narrows), whatever an earlier
// file had.
SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                     const std::filesystem::path& temp, unsigned mode = 0644,
                                     Umask umask = Umask::narrows);

// Same, with the temporary named after the file ("name.tmp").
SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data, unsigned mode = 0644,
                                     Umask umask = Umask::narrows);

// Creates the folder `dir` (its missing parents as usual) for its owner only,
// and narrows an existing one to 0700, whatever the umask. A folder below
// another private one is made by a call for each, from the top down.
SysResult<void> make_private_dir(const std::filesystem::path& dir);

// Creates `file` empty where it is missing and narrows it to 0600, whatever
// the umask; its content stays. A link in its place is refused.
SysResult<void> make_private_file(const std::filesystem::path& file);

// Whole-file read; errno on failure.
SysResult<std::string> read_file(const std::filesystem::path& path);

}  // namespace common
