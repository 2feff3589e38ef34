#include "common/record.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/text.hpp"

namespace record {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kTrailing = "trailing characters";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";

using common::ascii::is_digit;
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at `i`; -1 when it is not well-formed.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = b(i);
  int len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return -1;
  unsigned lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F;
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  long cp = len == 1 ? c : c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned t = b(i + k);
    if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xBF)) return -1;
    cp = cp << 6 | (t & 0x3F);
  }
  i += len;
  return cp;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();)
    if (next_code_point(s, i) < 0) return false;
  return true;
}

// A string as the reader quotes it in messages: in double quotes, with
// quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    long cp = next_code_point(s, i);
    if (cp < 0) {  // cannot happen for checked text; keep the byte
      out += s[i++];
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char hex[16];
          auto end = std::to_chars(hex, hex + sizeof hex, cp, 16).ptr;
          out += "\\u{" + std::string(hex, end) + "}";
        } else {
          out += s.substr(start, i - start);
        }
    }
  }
  return out + "\"";
}

// The shortest text that reads back as `f`, with ".0" on whole numbers and
// an exponent only outside 1e-5 .. 1e16.
std::string float_text(double f) {
  if (f == 0) return std::signbit(f) ? "-0.0" : "0.0";
  char buf[64];
  auto end = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific).ptr;
  std::string_view sci(buf, end - buf);
  auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp10 = 0;
  auto exp_text = sci.substr(e + 1);
  if (exp_text.starts_with('+')) exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
  const int length = static_cast<int>(digits.size()), kk = exp10 + 1, k = kk - length;
  std::string out = f < 0 ? "-" : "";
  if (0 <= k && kk <= 16) out += digits + std::string(k, '0') + ".0";
  else if (0 < kk && kk <= 16) out += digits.substr(0, kk) + "." + digits.substr(kk);
  else if (-5 < kk && kk <= 0) out += "0." + std::string(-kk, '0') + digits;
  else if (length == 1) out += digits + "e" + std::to_string(kk - 1);
  else out += digits.substr(0, 1) + "." + digits.substr(1) + "e" + std::to_string(kk - 1);
  return out;
}

struct DepthGuard {
  int& depth;
  ~DepthGuard() { ++depth; }
};

}  // namespace

struct Cursor::Number {
  enum class Kind { unsigned_, signed_, floating } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text() const {
    switch (kind) {
      case Kind::unsigned_: return "integer `" + std::to_string(u) + "`";
      case Kind::signed_: return "integer `" + std::to_string(i) + "`";
      case Kind::floating: return "floating point `" + float_text(f) + "`";
    }
    return {};
  }
};

std::string Cursor::Failure::text() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

int Cursor::peek() const { return at_ < text_.size() ? static_cast<unsigned char>(text_[at_]) : -1; }

int Cursor::skip_space() {
  while (at_ < text_.size() &&
         (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\t' || text_[at_] == '\r'))
    ++at_;
  return peek();
}

Cursor::Failure Cursor::placed(Failure f, std::size_t index) const {
  if (f.line != 0 || source_ == Source::value) return f;
  auto before = text_.substr(0, index);
  auto nl = before.rfind('\n');
  std::size_t line_start = nl == before.npos ? 0 : nl + 1;
  f.line = 1 + std::count(before.begin(), before.begin() + line_start, '\n');
  f.column = index - line_start;
  return f;
}

Cursor::Failure Cursor::placed(Failure f) const { return placed(std::move(f), at_); }

void Cursor::fail_here(std::string_view code) { throw placed(Failure{std::string(code)}); }

// Placed at the byte ahead, which stays unread.
void Cursor::fail_ahead(std::string_view code) {
  throw placed(Failure{std::string(code)}, std::min(at_ + 1, text_.size()));
}

void Cursor::fail(std::string message) { throw Failure{std::move(message)}; }

void Cursor::enter() {
  if (--depth_ == 0) fail_ahead("recursion limit exceeded");
  ++at_;
}

namespace {
void expect_ident(std::string_view text, std::size_t& at, std::string_view rest, const auto& fail_here) {
  for (char want : rest) {
    if (at >= text.size()) fail_here(kEofValue);
    if (text[at++] != want) fail_here("expected ident");
  }
}
}  // namespace

// The value ahead cannot be `expected`: name what it is instead.
void Cursor::invalid_type(std::string_view expected) {
  auto here = [this](std::string_view code) { fail_here(code); };
  std::string what;
  switch (int c = peek()) {
    case 'n': ++at_; expect_ident(text_, at_, "ull", here); what = "null"; break;
    case 't': ++at_; expect_ident(text_, at_, "rue", here); what = "boolean `true`"; break;
    case 'f': ++at_; expect_ident(text_, at_, "alse", here); what = "boolean `false`"; break;
    case '"': ++at_; what = "string " + debug_quoted(string_body(true)); break;
    case '[': what = "sequence"; break;
    case '{': what = "map"; break;
    default:
      if (c == '-' || is_digit(c)) what = number().text();
      else fail_ahead(kExpectedValue);
  }
  throw placed(Failure{"invalid type: " + what + ", expected " + std::string(expected)});
}

Cursor::Number Cursor::number() {
  const std::size_t start = at_;
  const bool negative = peek() == '-';
  if (negative) ++at_;
  if (at_ >= text_.size()) fail_here(kEofValue);
  const int first = static_cast<unsigned char>(text_[at_++]);
  if (!is_digit(first)) fail_here(kInvalidNumber);
  if (first == '0' && is_digit(peek())) fail_ahead(kInvalidNumber);
  while (is_digit(peek())) ++at_;
  const std::size_t int_end = at_;
  bool integral = true;
  int exponent = 0;
  if (peek() == '.') {
    integral = false;
    ++at_;
    if (!is_digit(peek())) fail_ahead(peek() == -1 ? kEofValue : kInvalidNumber);
    while (is_digit(peek())) ++at_;
  }
  if (peek() == 'e' || peek() == 'E') {
    integral = false;
    ++at_;
    bool negative_exp = peek() == '-';
    if (peek() == '+' || peek() == '-') ++at_;
    if (at_ >= text_.size()) fail_here(kEofValue);
    if (!is_digit(static_cast<unsigned char>(text_[at_++]))) fail_here(kInvalidNumber);
    exponent = text_[at_ - 1] - '0';
    while (is_digit(peek())) exponent = std::min(exponent * 10 + (text_[at_++] - '0'), 100000);
    if (negative_exp) exponent = -exponent;
  }
  const std::string_view token = text_.substr(start, at_ - start);
  const std::string_view magnitude = text_.substr(start + negative, int_end - start - negative);
  Number n{Number::Kind::floating};
  if (integral) {
    std::uint64_t value = 0;
    if (std::from_chars(magnitude.data(), magnitude.data() + magnitude.size(), value).ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::unsigned_;
        n.u = value;
        return n;
      }
      if (value != 0 && value <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::signed_;
        n.i = static_cast<std::int64_t>(0 - value);
        return n;
      }
    }
  }
  auto parsed = std::from_chars(token.data(), token.data() + token.size(), n.f);
  if (parsed.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first digit.
    auto digits = token.substr(negative);
    auto nonzero = digits.find_first_of("123456789");
    long place = 0;
    if (nonzero != digits.npos && nonzero < int_end - start - negative)
      place = static_cast<long>(int_end - start - negative - nonzero - 1);
    else if (nonzero != digits.npos)
      place = -static_cast<long>(nonzero - (int_end - start - negative));
    if (place + exponent > 0) fail_here("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

std::string Cursor::string_body(bool check_utf8) {
  std::string out;
  for (;;) {
    if (at_ >= text_.size()) fail_here(kEofString);
    const unsigned char b = text_[at_];
    if (b == '"') {
      ++at_;
      if (check_utf8 && !valid_utf8(out)) fail_here("invalid unicode code point");
      return out;
    }
    if (b < 0x20) {
      ++at_;
      fail_here("control character (\\u0000-\\u001F) found while parsing a string");
    }
    if (b != '\\') {
      out += static_cast<char>(b);
      ++at_;
      continue;
    }
    ++at_;
    if (at_ >= text_.size()) fail_here(kEofString);
    const char e = text_[at_++];
    auto hex4 = [&]() -> std::uint32_t {
      if (at_ + 4 > text_.size()) {
        at_ = text_.size();
        fail_here(kEofString);
      }
      std::uint32_t v = 0;
      for (int k = 0; k < 4; ++k) {
        const int c = static_cast<unsigned char>(text_[at_++]);
        if (!is_hex(c)) fail_here(kInvalidEscape);
        v = v * 16 + hex_value(c);
      }
      return v;
    };
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail_here("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (peek() != '\\' || at_ + 1 >= text_.size() || text_[at_ + 1] != 'u') {
            at_ = std::min(at_ + 1, text_.size());
            fail_here("unexpected end of hex escape");
          }
          at_ += 2;
          std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail_here("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default: fail_here(kInvalidEscape);
    }
  }
}

bool Cursor::has_next_element(bool& first) {
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofList);
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') fail_ahead("expected `,` or `]`");
  ++at_;
  const int next = skip_space();
  if (next == ']') fail_ahead(kTrailingComma);
  if (next == -1) fail_ahead(kEofValue);
  return true;
}

std::optional<std::string> Cursor::next_key(bool& first) {
  int c = skip_space();
  if (c == '}') return std::nullopt;
  if (c == ',' && !first) {
    ++at_;
    c = skip_space();
  } else if (c != -1) {
    if (!first) fail_ahead("expected `,` or `}`");
    first = false;
  } else {
    fail_ahead(kEofObject);
  }
  if (c == '"') {
    ++at_;
    return string_body(true);
  }
  if (c == '}') fail_ahead(kTrailingComma);
  if (c == -1) fail_ahead(kEofValue);
  fail_ahead("key must be a string");
}

void Cursor::expect_colon() {
  const int c = skip_space();
  if (c == ':') {
    ++at_;
    return;
  }
  fail_ahead(c == -1 ? kEofObject : "expected `:`");
}

void Cursor::end_sequence(std::size_t read) {
  const int c = skip_space();
  if (c == ']') {
    ++at_;
    return;
  }
  if (c == ',') {
    if (source_ == Source::value) {
      // A parsed value knows its length and says so instead of pointing at text.
      std::size_t total = read;
      while (skip_space() == ',') {
        ++at_;
        skip();
        ++total;
      }
      fail("invalid length " + std::to_string(total) + ", expected fewer elements in array");
    }
    ++at_;
    fail_ahead(skip_space() == ']' ? kTrailingComma : kTrailing);
  }
  fail_ahead(c == -1 ? kEofList : kTrailing);
}

void Cursor::end_map() {
  const int c = skip_space();
  if (c == '}') {
    ++at_;
    return;
  }
  fail_ahead(c == ',' ? kTrailingComma : c == -1 ? kEofObject : kTrailing);
}

// Runs the inside of an opened container, then closes it. A failure inside
// still closes first, so its place is where the reader stopped.
void Cursor::closing(const std::function<void()>& body, const std::function<void()>& end) {
  try {
    body();
  } catch (Failure& f) {
    Failure kept = std::move(f);
    try {
      end();
    } catch (const Failure&) {
    }
    throw placed(std::move(kept));
  }
  end();
}

bool Cursor::read_bool() {
  const int c = skip_space();
  auto here = [this](std::string_view code) { fail_here(code); };
  if (c == 't' || c == 'f') {
    ++at_;
    expect_ident(text_, at_, c == 't' ? "rue" : "alse", here);
    return c == 't';
  }
  if (c == -1) fail_ahead(kEofValue);
  invalid_type("a boolean");
}

std::string Cursor::read_string(std::string_view expected) {
  const int c = skip_space();
  if (c == '"') {
    ++at_;
    return string_body(true);
  }
  if (c == -1) fail_ahead(kEofValue);
  invalid_type(expected);
}

std::uint64_t Cursor::read_unsigned(std::uint64_t max, std::string_view expected) {
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type(expected);
  const Number n = number();
  if (n.kind == Number::Kind::unsigned_ && n.u <= max) return n.u;
  const char* kind = n.kind == Number::Kind::floating ? "invalid type: " : "invalid value: ";
  throw placed(Failure{kind + n.text() + ", expected " + std::string(expected)});
}

std::int64_t Cursor::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofValue);
  if (c != '-' && !is_digit(c)) invalid_type(expected);
  const Number n = number();
  if (n.kind == Number::Kind::unsigned_ && n.u <= static_cast<std::uint64_t>(max))
    return static_cast<std::int64_t>(n.u);
  if (n.kind == Number::Kind::signed_ && n.i >= min && n.i <= max) return n.i;
  const char* kind = n.kind == Number::Kind::floating ? "invalid type: " : "invalid value: ";
  throw placed(Failure{kind + n.text() + ", expected " + std::string(expected)});
}

bool Cursor::read_null() {
  if (skip_space() != 'n') return false;
  ++at_;
  expect_ident(text_, at_, "ull", [this](std::string_view code) { fail_here(code); });
  return true;
}

json Cursor::read_any() {
  json out;
  any(&out);
  return out;
}

void Cursor::skip() { any(nullptr); }

// Reads any value into `out`, or only checks it when `out` is null.
void Cursor::any(json* out) {
  auto here = [this](std::string_view code) { fail_here(code); };
  const int c = skip_space();
  switch (c) {
    case -1: fail_ahead(kEofValue);
    case 'n': ++at_; expect_ident(text_, at_, "ull", here); if (out) *out = nullptr; return;
    case 't': ++at_; expect_ident(text_, at_, "rue", here); if (out) *out = true; return;
    case 'f': ++at_; expect_ident(text_, at_, "alse", here); if (out) *out = false; return;
    case '"': {
      ++at_;
      auto s = string_body(out != nullptr);
      if (out) *out = std::move(s);
      return;
    }
    case '[': {
      enter();
      DepthGuard guard{depth_};
      if (out) *out = json::array();
      std::size_t count = 0;
      closing(
          [&] {
            bool first = true;
            while (has_next_element(first)) {
              json item;
              any(out ? &item : nullptr);
              if (out) out->push_back(std::move(item));
              ++count;
            }
          },
          [&] { end_sequence(count); });
      return;
    }
    case '{': {
      enter();
      DepthGuard guard{depth_};
      if (out) *out = json::object();
      closing(
          [&] {
            bool first = true;
            while (auto key = next_key(first)) {
              expect_colon();
              json item;
              any(out ? &item : nullptr);
              if (out) (*out)[*key] = std::move(item);
            }
          },
          [&] { end_map(); });
      return;
    }
    default:
      if (c != '-' && !is_digit(c)) fail_ahead(kExpectedValue);
      const Number n = number();
      if (!out) return;
      if (n.kind == Number::Kind::unsigned_) *out = n.u;
      else if (n.kind == Number::Kind::signed_) *out = n.i;
      else *out = n.f;
  }
}

void Cursor::read_sequence(std::string_view expected, const std::function<void()>& element) {
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofValue);
  if (c != '[') invalid_type(expected);
  enter();
  DepthGuard guard{depth_};
  std::size_t count = 0;
  closing(
      [&] {
        bool first = true;
        for (; has_next_element(first); ++count) element();
      },
      [&] { end_sequence(count); });
}

void Cursor::read_map(std::string_view expected, const std::function<void(std::string)>& entry) {
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofValue);
  if (c != '{') invalid_type(expected);
  enter();
  DepthGuard guard{depth_};
  closing(
      [&] {
        bool first = true;
        while (auto key = next_key(first)) {
          expect_colon();
          entry(std::move(*key));
        }
      },
      [&] { end_map(); });
}

void Cursor::read_record(std::string_view name, std::span<const FieldSpec> fields, std::size_t array_min,
                         const std::function<void(std::size_t)>& field) {
  const std::string type = "struct " + std::string(name);
  const int c = skip_space();
  if (c == -1) fail_ahead(kEofValue);
  if (c == '[' && array_min != kObjectOnly) {
    enter();
    DepthGuard guard{depth_};
    std::size_t count = 0;
    closing(
        [&] {
          bool first = true;
          for (; count < fields.size() && has_next_element(first); ++count) field(count);
          if (count < array_min)
            fail("invalid length " + std::to_string(count) + ", expected " + type + " with " +
                 std::to_string(fields.size()) + " elements");
        },
        [&] { end_sequence(count); });
  } else if (c == '{') {
    enter();
    DepthGuard guard{depth_};
    closing(
        [&] {
          std::vector<bool> seen(fields.size());
          bool first = true;
          while (auto key = next_key(first)) {
            auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldSpec& f) { return f.name == *key; });
            if (it == fields.end()) {
              expect_colon();
              skip();
              continue;
            }
            const auto i = static_cast<std::size_t>(it - fields.begin());
            if (seen[i]) fail("duplicate field `" + *key + "`");
            expect_colon();
            field(i);
            seen[i] = true;
          }
          for (std::size_t i = 0; i < fields.size(); ++i)
            if (!seen[i] && fields[i].required) fail("missing field `" + std::string(fields[i].name) + "`");
        },
        [&] { end_map(); });
  } else {
    invalid_type(type);
  }
}

void Cursor::finish() {
  if (skip_space() != -1) fail_ahead(kTrailing);
}

// --- value readers -----------------------------------------------------------

void read(Cursor& in, bool& out) { out = in.read_bool(); }
void read(Cursor& in, std::string& out) { out = in.read_string(); }
void read(Cursor& in, std::filesystem::path& out) { out = in.read_string("path string"); }
void read(Cursor& in, json& out) { out = in.read_any(); }

std::string integer_name(bool is_signed, int bits) { return (is_signed ? "i" : "u") + std::to_string(bits); }

void read_object_or_null(Cursor& in, json& out) {
  json object = json::object();
  if (!in.read_null()) in.read_map("a map", [&](std::string key) { object[std::move(key)] = in.read_any(); });
  out = std::move(object);
}

namespace detail {

std::expected<void, std::string> run(std::string_view text, Cursor::Source source,
                                     const std::function<void(Cursor&)>& body) {
  Cursor in(text, source);
  try {
    body(in);
  } catch (const Cursor::Failure& f) {
    return std::unexpected(f.text());
  }
  return {};
}

std::string dump_for_reading(const json& value) { return common::dump(value); }

}  // namespace detail
}  // namespace record
