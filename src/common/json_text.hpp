#pragma once
// JSON text as it arrives from outside, before the reader sees it.
#include <optional>
#include <string>
#include <string_view>

namespace common {

// `text` with each lone UTF-16 surrogate escape in its strings (keys too) —
// "\ud83d" without a low one right after it, or a "\udc00" without a high one
// right before it — written as "\ufffd", so it reads as U+FFFD; valid pairs and
// everything else stay as they are. Nothing when `text` holds no lone one.
// JavaScript writes such escapes for a string cut inside a pair, and the JSON
// reader refuses the whole text for one.
std::optional<std::string> mend_lone_surrogates(std::string_view text);

}  // namespace common
