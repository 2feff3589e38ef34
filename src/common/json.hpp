#pragma once
// JSON conventions: objects built at run time use `json` (keys sorted);
// records keep their field order with `ojson`. Dumps never throw on invalid
// UTF-8: bad bytes become U+FFFD.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json_text.hpp"

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace common {

template <class J>
std::string dump(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Files are pretty-printed with a 2-space indent.
template <class J>
std::string dump_pretty(const J& value) {
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Arrays and objects nested deeper than this are refused by parse_outside.
inline constexpr std::size_t kMaxOutsideDepth = 512;

// Parses text from outside the program (remote frames, the page's calls):
// like json::parse without exceptions (a discarded value when it is no
// JSON), and also discarded when arrays and objects nest deeper than
// `max_depth`. A lone surrogate escape in a string reads as U+FFFD rather
// than costing the whole text. Copying, dumping and destroying a value recurse once per
// level, so a frame of a few hundred kilobytes of '[' would otherwise end
// the program by stack overflow.
inline json parse_outside(std::string_view text, std::size_t max_depth = kMaxOutsideDepth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return json(json::value_t::discarded);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  if (auto mended = mend_lone_surrogates(text)) return json::parse(*mended, nullptr, /*allow_exceptions=*/false);
  return json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace common
