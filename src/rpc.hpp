#pragma once
// Remote-procedure calls of the platform link.
#include <expected>
#include <string>

#include "common/json.hpp"

namespace rpc {

// What every remote-procedure handler returns: the reply's "result", or the
// reply's "error" text.
using RpcResult = std::expected<json, std::string>;

}  // namespace rpc
