#include "common/unicode.hpp"

#include <glib.h>

#include <algorithm>

namespace unicode {
namespace {

// Takes a string that GLib allocated; null becomes "".
std::string take(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

}  // namespace

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

std::string to_lower(std::string_view text) {
  return take(g_utf8_strdown(text.data(), static_cast<gssize>(text.size())));
}

std::string casefold(std::string_view text) {
  return take(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
}

std::optional<std::string> normalize(std::string_view text, Form form) {
  gchar* normal = g_utf8_normalize(text.data(), static_cast<gssize>(text.size()),
                                   form == Form::nfc ? G_NORMALIZE_NFC : G_NORMALIZE_NFKC);
  if (!normal) return std::nullopt;
  return take(normal);
}

Category category(char32_t c) {
  switch (g_unichar_type(c)) {
    case G_UNICODE_CONTROL: return Category::control;
    case G_UNICODE_FORMAT: return Category::format;
    case G_UNICODE_UNASSIGNED: return Category::unassigned;
    case G_UNICODE_PRIVATE_USE: return Category::private_use;
    case G_UNICODE_SURROGATE: return Category::surrogate;
    case G_UNICODE_SPACE_SEPARATOR: return Category::space_separator;
    case G_UNICODE_LINE_SEPARATOR: return Category::line_separator;
    case G_UNICODE_PARAGRAPH_SEPARATOR: return Category::paragraph_separator;
    case G_UNICODE_SPACING_MARK: case G_UNICODE_ENCLOSING_MARK: case G_UNICODE_NON_SPACING_MARK:
      return Category::mark;
    default: return Category::other;
  }
}

std::string to_utf8(char32_t c) {
  char bytes[6];
  return std::string(bytes, static_cast<std::size_t>(g_unichar_to_utf8(c, bytes)));
}

std::string first_chars(const std::string& text, std::size_t count) {
  const glong length = g_utf8_strlen(text.c_str(), -1);
  const char* end = g_utf8_offset_to_pointer(text.c_str(), std::min<glong>(static_cast<glong>(count), length));
  return text.substr(0, static_cast<std::size_t>(end - text.c_str()));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return g_ascii_tolower(x) == g_ascii_tolower(y);
         });
}

}  // namespace unicode
