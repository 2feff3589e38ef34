#pragma once
// Read-only data that the build generates (see the "embedded assets" block of
// CMakeLists.txt): the offline page's files, Brotli-compressed, the policy
// hash of its script, the PNG images of the icon resource and the access
// tables. Only the assets and context modules read these.
#include <cstddef>
#include <span>
#include <string_view>

namespace embedded_data {

struct File {
  std::string_view path;                  // "/index.html"
  std::span<const unsigned char> body;    // one complete Brotli stream
};

struct Icon {
  int size;                               // square edge in pixels
  std::span<const unsigned char> png;
};

extern const File kFiles[];               // sorted by path, byte order
extern const std::size_t kFileCount;
extern const std::string_view kScriptHash;  // "'sha256-…'" of the page script
extern const Icon kIcons[];               // ascending size
extern const std::size_t kIconCount;
extern const std::string_view kAclTables;   // config/acl.json

}  // namespace embedded_data
