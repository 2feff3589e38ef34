#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace common {

// Writes `data` to `temp` in the same folder, flushes it and renames it over
// `path`, so readers see the old file or the new one, never a torn one.
// The temporary is created anew (a leftover one is removed first), so the
// file gets `mode` less the umask, whatever an earlier file had.
SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                     const std::filesystem::path& temp, unsigned mode = 0644);

// Same, with the temporary named after the file ("name.tmp").
SysResult<void> write_file_replacing(const std::filesystem::path& path, std::string_view data,
                                     unsigned mode = 0644);

// Whole-file read; errno on failure.
SysResult<std::string> read_file(const std::filesystem::path& path);

}  // namespace common
