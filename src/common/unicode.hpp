#pragma once
// Unicode text by GLib's tables: validation, case mapping, normalisation and
// general categories. GLib is used here for those tables only; this is the one
// file outside shell/ and platform/ that includes it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace unicode {

// Well-formed UTF-8 without a NUL byte.
bool valid_utf8(std::string_view text);

// UTF-8 `text` in lower case by the Unicode tables, whatever the locale; it
// ends where `text` has a NUL byte.
std::string to_lower(std::string_view text);

// Case folding, for caseless comparison; ends at a NUL byte like to_lower.
std::string casefold(std::string_view text);

enum class Form { nfc, nfkc };
// `text` in the normalisation form; nullopt when it is not valid UTF-8.
std::optional<std::string> normalize(std::string_view text, Form form);

// The general categories the URL host rules tell apart; `mark` is any of the
// three mark categories.
enum class Category {
  control, format, unassigned, private_use, surrogate, space_separator, line_separator, paragraph_separator,
  mark, other
};
Category category(char32_t c);

// One code point as UTF-8.
std::string to_utf8(char32_t c);

// The first `count` characters of valid UTF-8 `text` (all of it when shorter);
// a NUL byte ends the text.
std::string first_chars(const std::string& text, std::size_t count);

// Equal when the ASCII letters are compared without case; other bytes as they are.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace unicode
