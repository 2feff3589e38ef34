#include "common/params.hpp"

#include <cerrno>

#include "common/error.hpp"
#include "common/text.hpp"

namespace common {

std::string missing_param(std::string_view key) { return "missing " + std::string(key); }

const json& member(const json& params, std::string_view key) {
  static const json null;
  if (!params.is_object()) return null;
  auto it = params.find(key);
  return it == params.end() ? null : *it;
}

const std::string* text_member(const json& params, std::string_view key) {
  return member(params, key).get_ptr<const std::string*>();
}

std::expected<std::string, std::string> text_param(const json& params, std::string_view key) {
  if (const std::string* text = text_member(params, key)) return *text;
  return std::unexpected(missing_param(key));
}

namespace {

bool holds_nul(const json& value) {
  if (value.is_string()) return has_nul(value.get_ref<const std::string&>());
  if (!value.is_structured()) return false;
  for (auto it = value.begin(); it != value.end(); ++it)
    if ((value.is_object() && has_nul(it.key())) || holds_nul(*it)) return true;
  return false;
}

}  // namespace

std::expected<void, std::string> refuse_nul(const json& value) {
  if (holds_nul(value)) return std::unexpected(os_error_text(EINVAL));
  return {};
}

std::optional<std::uint64_t> non_negative(const json& value) {
  // Parsed JSON marks non-negative integers unsigned; values built in code
  // may carry them as signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace common
