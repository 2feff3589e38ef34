#include "common/path_components.hpp"

#include <algorithm>

namespace common {

PathComponents path_components(std::string_view path) {
  PathComponents c;
  c.absolute = path.starts_with('/');
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t j = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, j - i);
    if (!part.empty() && (part != "." || (i == 0 && !c.absolute))) c.parts.push_back(part);
    i = j + 1;
  }
  return c;
}

bool starts_with_components(const PathComponents& whole, const PathComponents& prefix) {
  return whole.absolute == prefix.absolute && prefix.parts.size() <= whole.parts.size() &&
         std::equal(prefix.parts.begin(), prefix.parts.end(), whole.parts.begin());
}

std::string join_components(const PathComponents& c, std::size_t from) {
  std::string out;
  for (std::size_t k = from; k < c.parts.size(); ++k) {
    if (k > from) out += '/';
    out += c.parts[k];
  }
  return out;
}

std::string normal_path(const PathComponents& c) { return (c.absolute ? "/" : "") + join_components(c); }

std::string normal_path(std::string_view path) { return normal_path(path_components(path)); }

}  // namespace common
