#pragma once
// JSON conventions: objects built at run time use `json` (keys sorted);
// records keep their field order with `ojson`. Dumps never throw on invalid
// UTF-8: bad bytes become U+FFFD.
#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace common
