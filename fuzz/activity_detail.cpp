// The activity detail rules: white space folded, at most 120 code points,
// and the detail a remote call's parameters give.
#include <cstdint>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "hub/status_hub.hpp"

namespace {

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void check_detail(const std::string& d) {
  FUZZ_CHECK(common::lossy_utf8(d) == d);
  FUZZ_CHECK(code_points(d) <= state::kDetailLimit);
  FUZZ_CHECK(!d.starts_with(' ') && !d.ends_with(' '));
  FUZZ_CHECK(d.find("  ") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint8_t mode = in.byte();
  if (mode & 1) {
    // Parameters of a remote call, logged by the hub.
    static auto hub = state::make_hub([](const std::string&, const json&) {}, {}, "/home/u/zorbu");
    json params = common::parse_outside(in.rest());
    if (params.is_discarded()) return 0;
    state::log_rpc_call(*hub, "run", params);
    auto list = state::activity_list(*hub);
    FUZZ_CHECK(!list.empty());
    check_detail(list.back().detail);
    return 0;
  }
  std::vector<std::string_view> parts;
  while (!in.empty()) parts.push_back(in.field());
  const std::string joined = state::normalize_detail(parts);
  check_detail(joined);
  if (parts.size() == 1) FUZZ_CHECK(state::normalize_detail(parts[0]) == joined);
  return 0;
}
