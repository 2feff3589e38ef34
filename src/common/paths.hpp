#pragma once
// How texts from the page and the platform become paths and paths become
// texts again. On Linux paths are native '/' paths: a text is used exactly
// as given (no separator change, no "." or ".." handling, no confinement to
// the workspace root), and only "~/" expands.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace paths {

using Path = std::filesystem::path;

// "HOME" when set (an empty value counts), else "USERPROFILE" when set, else ".".
Path home_dir();

// No text: "~/zorbu-workspace". "~" is the home folder; "~/rest" is rest
// joined onto it ("~/" alone keeps a trailing '/'); any other text, also
// "~name", is taken as it stands; the empty text gives the empty path.
Path expand_home(std::optional<std::string_view> text = std::nullopt);

// A path as text for the page and the platform; bytes that are not UTF-8
// become U+FFFD.
std::string to_forward_slashes(const Path& path);

// The string under `key` of a call's parameters; anything else (absent,
// null, another type, parameters that are no object) fails with
// "missing " followed by the key.
std::expected<Path, std::string> path_param(const json& params, std::string_view key);

// "cwd" as path_param reads it, else a copy of `fallback`.
Path cwd_param(const json& params, const Path& fallback);

// A stored relative path put back under `base`; an absolute one stands alone.
Path join_relative(const Path& base, std::string_view relative);

// $XDG_DATA_HOME (when absolute), else ~/.local/share, joined with the
// application identifier. Fails only when no home folder can be found.
std::expected<Path, std::string> data_dir();

}  // namespace paths
