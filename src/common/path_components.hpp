#pragma once
// Path components: the one rule by which paths compare, component by
// component, everywhere in the program. Lexical only (the disk is not asked):
// - '/' is the only separator; '\' is an ordinary character of a name.
// - Repeated and trailing separators do not count: "/a//b/" is "/a/b".
// - "." does not count ("/a/./b" is "/a/b"), except where a relative path
//   begins with it: "./a" keeps it, so its parent is ".", as "a"'s is "".
// - ".." is a name like any other: folding it would cross symbolic links.
// - The root is no component: "/" is absolute with none, "" relative with none;
//   an absolute and a relative path never compare equal.
#include <string>
#include <string_view>
#include <vector>

namespace common {

struct PathComponents {
  bool absolute = false;
  std::vector<std::string_view> parts;  // views into the text split
  bool operator==(const PathComponents&) const = default;
};

// The components of `path`; they point into `path`, which must outlive them.
PathComponents path_components(std::string_view path);

// Whether `prefix` is `whole` or a folder above it (same rootedness, and its
// parts lead `whole`'s).
bool starts_with_components(const PathComponents& whole, const PathComponents& prefix);

// The parts from index `from` on, joined with '/' (no leading '/').
std::string join_components(const PathComponents& c, std::size_t from = 0);

// The one spelling of a path by this rule: its parts joined with '/', after
// a '/' when it is absolute. Spellings that compare equal give the same
// text ("/a//b/." and "/a/b/" give "/a/b"), so it can key a map.
std::string normal_path(const PathComponents& c);
std::string normal_path(std::string_view path);

}  // namespace common
