#pragma once
// What every remote-procedure handler returns: the reply's "result", or the
// reply's "error" text. Handlers name it from here, below the method table
// that includes them.
#include <expected>
#include <string>

#include "common/json.hpp"

namespace rpc {

using RpcResult = std::expected<json, std::string>;

}  // namespace rpc
