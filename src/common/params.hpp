#pragma once
// Reading the parameters of a remote call. One rule for every method: a
// required member that is absent, null or of another JSON type, or that sits
// in parameters that are no object, is missing, and the call fails with
// "missing " followed by its key ("missing job_id"). Optional members of
// another type count as absent.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace common {

// "missing " followed by the key.
std::string missing_param(std::string_view key);

// The member `key`; null when absent or when `params` is no object.
const json& member(const json& params, std::string_view key);

// The member `key` when it is a text, else null.
const std::string* text_member(const json& params, std::string_view key);

// The text under `key`, else missing_param(key).
std::expected<std::string, std::string> text_param(const json& params, std::string_view key);

// A JSON integer of 0 or more; floats, negative numbers and other types are none.
std::optional<std::uint64_t> non_negative(const json& value);

}  // namespace common
