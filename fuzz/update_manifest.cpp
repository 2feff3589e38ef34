// The update manifest reader (both forms, version comparison) and the
// release notes it carries.
#include <cstdint>

#include "app/update.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  // The running version: the program's own, or one the input gives.
  std::string current = (mode & 1) ? std::string(in.field()) : "0.2.7";
  static const std::vector<std::string> one = {"linux-x86_64"};
  static const std::vector<std::string> two = {"linux-x86_64-tgz", "linux-x86_64"};
  std::string_view body = in.rest();
  auto r = update::parse_manifest(body, current, (mode & 2) ? two : one);
  if (!r) {
    FUZZ_CHECK(!r.error().empty());
    return 0;
  }
  if (*r) {
    (void)update::update_info(*r);
    for (const auto& line : update::release_note_lines((*r)->notes)) FUZZ_CHECK(!line.empty());
  }
  return 0;
}
