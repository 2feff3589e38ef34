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

// Fails when any text in `value` holds a NUL byte: a text, an item of a list
// or the name of a member, at any depth. The system would end such a text at
// the NUL (a path names a shorter one) and the keeper's requests would split
// it in two (an argument, a variable), so calls that hand texts to the system
// refuse it whole, with the system's own text for a bad argument.
std::expected<void, std::string> refuse_nul(const json& value);

// A JSON integer of 0 or more; floats, negative numbers and other types are none.
std::optional<std::uint64_t> non_negative(const json& value);

}  // namespace common
