#include "common/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

#include "common/text.hpp"
#include "common/unicode.hpp"

namespace common {
namespace {

constexpr std::string_view kNoBase = "relative URL without a base";
constexpr std::string_view kOpaqueBase = "relative URL with a cannot-be-a-base base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kBadPort = "invalid port number";
constexpr std::string_view kBadIpv4 = "invalid IPv4 address";
constexpr std::string_view kBadIpv6 = "invalid IPv6 address";
constexpr std::string_view kBadDomainChar = "invalid domain character";
constexpr std::string_view kBadIdn = "invalid international domain name";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}
bool is_special(std::string_view scheme) { return default_port(scheme) || scheme == "file"; }

// The percent-encode sets, each a superset of the one before it.
enum class Set { c0, fragment, query, special_query, path, userinfo, component, form };

bool in_set(unsigned char b, Set s) {
  if (b < 0x20 || b > 0x7E) return true;
  auto any = [b](std::string_view chars) { return chars.find(static_cast<char>(b)) != chars.npos; };
  switch (s) {
    case Set::c0: return false;
    case Set::fragment: return any(" \"<>`");
    case Set::query: return any(" \"#<>");
    case Set::special_query: return any(" \"#<>'");
    case Set::path: return any(" \"#<>?^`{}");
    case Set::userinfo: return any(" \"#<>?`{}/:;=@[\\]^|");
    case Set::component: return any(" \"#<>?`{}/:;=@[\\]^|$%&+,");
    case Set::form: return any(" \"#<>?`{}/:;=@[\\]^|$%&+,!'()~");
  }
  return true;
}

void append_encoded(std::string& out, unsigned char b, Set s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (!in_set(b, s)) {
    out += static_cast<char>(b);
  } else {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
      out += static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  return out;
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || std::string_view("/\\?#").find(s[2]) != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == s.npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// A part of an IPv4 address: decimal, 0x-hex or 0-octal. Saturates well
// above 2^32 so an oversized part still compares as too large.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : s) {
    int d = is_hex(c) ? hex_value(c) : 99;
    if (d >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
  }
  return value;
}

bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string(kBadIpv4));
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::unexpected(std::string(kBadIpv4));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::unexpected(std::string(kBadIpv4));
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size()))))
    return std::unexpected(std::string(kBadIpv4));
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24), unsigned(address >> 16 & 255),
                unsigned(address >> 8 & 255), unsigned(address & 255));
  return std::string(text);
}

std::expected<std::string, std::string> parse_ipv6(std::string_view in) {
  auto fail = [] { return std::unexpected(std::string(kBadIpv6)); };
  std::array<std::uint16_t, 8> address{};
  int piece = 0, compress = -1;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return fail();
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return fail();
    if (at(p) == ':') {
      if (compress != -1) return fail();
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return fail();
      p -= length;
      if (piece > 6) return fail();
      int seen = 0;
      while (at(p) != -1) {
        int part = -1;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4) ++p;
          else return fail();
        }
        if (!is_digit(at(p))) return fail();
        while (is_digit(at(p))) {
          int n = at(p) - '0';
          if (part == -1) part = n;
          else if (part == 0) return fail();
          else part = part * 10 + n;
          if (part > 255) return fail();
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + part);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return fail();
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return fail();
    } else if (at(p) != -1) {
      return fail();
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return fail();
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", address[i]);
    out += hex;
    if (i != 7) out += ':';
  }
  return out + "]";
}

// RFC 3492 decoding of the part after "xn--"; nullopt when it is not
// valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kMax = 0x7FFFFFFF;
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    for (; delta > (kBase - kTmin) * kTmax / 2; k += kBase) delta /= kBase - kTmin;
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::u32string out;
  auto delimiter = in.rfind('-');
  size_t p = 0;
  if (delimiter != in.npos) {
    for (char c : in.substr(0, delimiter)) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(c);
    }
    p = delimiter > 0 ? delimiter + 1 : 0;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (p < in.size()) {
    const std::uint32_t old_i = i;
    for (std::uint32_t w = 1, k = kBase;; k += kBase) {
      if (p >= in.size()) return std::nullopt;
      const char c = lower(in[p++]);
      const std::uint32_t digit = is_digit(c) ? static_cast<std::uint32_t>(c - '0' + 26)
                                  : (c >= 'a' && c <= 'z') ? static_cast<std::uint32_t>(c - 'a')
                                                           : kBase;
      if (digit >= kBase || digit > (kMax - i) / w) return std::nullopt;
      i += digit * w;
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (digit < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n < 0x80 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// Whether normalising `text` in `form` (after case folding when asked) gives
// `text` back.
bool unchanged_by(const std::string& text, unicode::Form form, bool fold) {
  auto normal = unicode::normalize(fold ? unicode::casefold(text) : text, form);
  return normal && text == *normal;
}

// A label written "xn--…" stands for the label it decodes to, which must be
// one that would have been written that way: not empty, not ASCII only, not
// itself "xn--…", in NFC, assigned code points without a leading mark, each
// unchanged by case folding and NFKC (the mappings of the IDNA table, whose
// deviations ß, ς and the joiners stay valid). Bidi and joiner rules are not
// checked.
bool valid_ace_label(std::string_view label) {
  auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  if (std::all_of(decoded->begin(), decoded->end(), [](char32_t c) { return c < 0x80; })) return false;
  if (decoded->size() >= 4 && decoded->substr(0, 4) == U"xn--") return false;
  using unicode::Category;
  if (unicode::category((*decoded)[0]) == Category::mark) return false;
  std::string utf8;
  for (char32_t c : *decoded) {
    const Category category = unicode::category(c);
    switch (category) {
      case Category::control: case Category::unassigned: case Category::private_use: case Category::surrogate:
      case Category::space_separator: case Category::line_separator: case Category::paragraph_separator:
        return false;
      default:
        break;
    }
    const std::string one = unicode::to_utf8(c);
    const bool deviation = c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D;
    if (!deviation && (category == Category::format || !unchanged_by(one, unicode::Form::nfkc, true))) return false;
    utf8 += one;
  }
  return unchanged_by(utf8, unicode::Form::nfc, false);
}

bool forbidden_host_char(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
         c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
         c == '|';
}
bool forbidden_domain_char(unsigned char c) {
  return forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

}  // namespace

// The basic URL parser of the WHATWG URL Standard over UTF-8 bytes; a byte
// above 0x7E stands for the non-ASCII code point it belongs to, which every
// encode set encodes byte by byte.
class UrlParser {
 public:
  enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, host, port,
    file, file_slash, file_host, path_start, path, opaque_path, query, fragment
  };
  using HostKind = Url::HostKind;
  struct Host {
    HostKind kind;
    std::string text;
  };

  static std::expected<Host, std::string> parse_host(std::string_view in, bool opaque) {
    if (!in.empty() && in.front() == '[') {
      if (in.back() != ']' || in.size() < 2) return std::unexpected(std::string(kBadIpv6));
      auto v6 = parse_ipv6(in.substr(1, in.size() - 2));
      if (!v6) return std::unexpected(v6.error());
      return Host{HostKind::ipv6, *v6};
    }
    if (opaque) {
      std::string out;
      for (unsigned char c : in) {
        if (forbidden_host_char(c)) return std::unexpected(std::string(kBadDomainChar));
        append_encoded(out, c, Set::c0);
      }
      return Host{out.empty() ? HostKind::empty : HostKind::opaque, out};
    }
    std::string domain = percent_decode(in);
    for (char& c : domain) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string(kBadIdn));
      c = lower(c);
      if (forbidden_domain_char(static_cast<unsigned char>(c)))
        return std::unexpected(std::string(kBadDomainChar));
    }
    if (domain.empty()) return std::unexpected(std::string(kEmptyHost));
    for (auto label : split(domain, '.'))
      if (label.starts_with("xn--") && !valid_ace_label(label)) return std::unexpected(std::string(kBadIdn));
    if (ends_in_number(domain)) {
      auto v4 = parse_ipv4(domain);
      if (!v4) return std::unexpected(v4.error());
      return Host{HostKind::ipv4, *v4};
    }
    return Host{HostKind::domain, domain};
  }

  UrlParser(std::string_view input, Url& url, const Url* base, std::optional<State> override)
      : url_(url), base_(base), override_(override) {
    std::string text = lossy_utf8(input);
    if (!override) {
      auto first = text.find_first_not_of(kC0OrSpace());
      auto last = text.find_last_not_of(kC0OrSpace());
      text = first == std::string::npos ? "" : text.substr(first, last - first + 1);
    }
    std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    in_ = std::move(text);
    state_ = override ? *override : State::scheme_start;
  }

  std::expected<void, std::string> run();

 private:
  // False when the input is refused; the reason is then in error_. Not an
  // expected: it is returned once per character.
  using Step = bool;

  // One character (or kEof) in the state of the same name.
  void scheme_start_state(int ch);
  void scheme_state(int ch);
  Step no_scheme_state(int ch);
  void special_relative_or_authority_state(int ch);
  void path_or_authority_state(int ch);
  void relative_state(int ch);
  void relative_slash_state(int ch);
  void special_authority_slashes_state(int ch);
  void special_authority_ignore_slashes_state(int ch);
  Step authority_state(int ch);
  Step host_state(int ch);
  Step port_state(int ch);
  void file_state(int ch);
  void file_slash_state(int ch);
  Step file_host_state(int ch);
  void path_start_state(int ch);
  void path_state(int ch);
  void opaque_path_state(int ch);
  void query_state(int ch);
  void fragment_state(int ch);

  void start_query();
  void start_fragment();
  // Parses `text` as this URL's host; the buffer is emptied.
  Step set_host(std::string_view text);
  // Where the authority, host and port end.
  bool ends_authority(int ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  // A constant without a destructor: threads that parse may outlive main's
  // static destructors.
  static std::string_view kC0OrSpace() {
    static constexpr auto chars = [] {
      std::array<char, 0x21> a{};
      for (int c = 0; c <= 0x20; ++c) a[static_cast<size_t>(c)] = static_cast<char>(c);
      return a;
    }();
    return {chars.data(), chars.size()};
  }
  int c() const { return p_ < in_.size() ? static_cast<unsigned char>(in_[p_]) : kEof; }
  std::string_view remaining() const { return p_ + 1 < in_.size() ? std::string_view(in_).substr(p_ + 1) : ""; }
  std::string_view rest() const { return p_ < in_.size() ? std::string_view(in_).substr(p_) : ""; }
  bool special() const { return is_special(url_.scheme_); }
  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  }
  void copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    url_.host_ = from.host_;
    url_.host_kind_ = from.host_kind_;
    url_.port_ = from.port_;
  }
  Step refuse(std::string_view why) {
    error_ = why;
    return false;
  }

  static constexpr int kEof = -1;
  Url& url_;
  const Url* base_;
  std::optional<State> override_;
  std::string in_;
  size_t p_ = 0;
  State state_;
  std::string buffer_;
  bool at_sign_seen_ = false, inside_brackets_ = false, password_token_seen_ = false;
  std::string error_;
};

std::expected<void, std::string> UrlParser::run() {
  // The pointer may step back one place before the start; size_t wraps and
  // the increment at the loop's end brings it back to 0.
  for (;; ++p_) {
    const int ch = c();
    bool ok = true;
    switch (state_) {
      case State::scheme_start: scheme_start_state(ch); break;
      case State::scheme: scheme_state(ch); break;
      case State::no_scheme: ok = no_scheme_state(ch); break;
      case State::special_relative_or_authority: special_relative_or_authority_state(ch); break;
      case State::path_or_authority: path_or_authority_state(ch); break;
      case State::relative: relative_state(ch); break;
      case State::relative_slash: relative_slash_state(ch); break;
      case State::special_authority_slashes: special_authority_slashes_state(ch); break;
      case State::special_authority_ignore_slashes: special_authority_ignore_slashes_state(ch); break;
      case State::authority: ok = authority_state(ch); break;
      case State::host: ok = host_state(ch); break;
      case State::port: ok = port_state(ch); break;
      case State::file: file_state(ch); break;
      case State::file_slash: file_slash_state(ch); break;
      case State::file_host: ok = file_host_state(ch); break;
      case State::path_start: path_start_state(ch); break;
      case State::path: path_state(ch); break;
      case State::opaque_path: opaque_path_state(ch); break;
      case State::query: query_state(ch); break;
      case State::fragment: fragment_state(ch); break;
    }
    if (!ok) return std::unexpected(std::move(error_));
    if (p_ != static_cast<size_t>(-1) && p_ >= in_.size()) return {};
  }
}

void UrlParser::start_query() {
  url_.query_ = "";
  state_ = State::query;
}

void UrlParser::start_fragment() {
  url_.fragment_ = "";
  state_ = State::fragment;
}

UrlParser::Step UrlParser::set_host(std::string_view text) {
  auto host = parse_host(text, !special());
  if (!host) return refuse(host.error());
  url_.host_kind_ = host->kind;
  url_.host_ = std::move(host->text);
  buffer_.clear();
  return true;
}

void UrlParser::scheme_start_state(int ch) {
  if (is_alpha(ch)) {
    buffer_ += lower(static_cast<char>(ch));
    state_ = State::scheme;
  } else {
    state_ = State::no_scheme;
    --p_;
  }
}

void UrlParser::scheme_state(int ch) {
  if ((is_alnum(ch) || ch == '+' || ch == '-' || ch == '.')) {
    buffer_ += lower(static_cast<char>(ch));
  } else if (ch == ':') {
    url_.scheme_ = std::move(buffer_);
    buffer_.clear();
    if (url_.scheme_ == "file") {
      state_ = State::file;
    } else if (special() && base_ && base_->scheme_ == url_.scheme_) {
      state_ = State::special_relative_or_authority;
    } else if (special()) {
      state_ = State::special_authority_slashes;
    } else if (remaining().starts_with('/')) {
      state_ = State::path_or_authority;
      ++p_;
    } else {
      url_.opaque_path_ = "";
      state_ = State::opaque_path;
    }
  } else {
    buffer_.clear();
    state_ = State::no_scheme;
    p_ = static_cast<size_t>(-1);
  }
}

UrlParser::Step UrlParser::no_scheme_state(int ch) {
  if (!base_) return refuse(kNoBase);
  if (base_->has_opaque_path() && ch != '#') return refuse(kOpaqueBase);
  if (base_->has_opaque_path()) {
    url_.scheme_ = base_->scheme_;
    url_.opaque_path_ = base_->opaque_path_;
    url_.query_ = base_->query_;
    start_fragment();
  } else {
    state_ = base_->scheme_ != "file" ? State::relative : State::file;
    --p_;
  }
  return true;
}

void UrlParser::special_relative_or_authority_state(int ch) {
  if (ch == '/' && remaining().starts_with('/')) {
    state_ = State::special_authority_ignore_slashes;
    ++p_;
  } else {
    state_ = State::relative;
    --p_;
  }
}

void UrlParser::path_or_authority_state(int ch) {
  if (ch == '/') {
    state_ = State::authority;
  } else {
    state_ = State::path;
    --p_;
  }
}

void UrlParser::relative_state(int ch) {
  url_.scheme_ = base_->scheme_;
  if (ch == '/' || (special() && ch == '\\')) {
    state_ = State::relative_slash;
    return;
  }
  copy_authority(*base_);
  url_.segments_ = base_->segments_;
  url_.query_ = base_->query_;
  if (ch == '?') {
    start_query();
  } else if (ch == '#') {
    start_fragment();
  } else if (ch != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::path;
    --p_;
  }
}

void UrlParser::relative_slash_state(int ch) {
  if (special() && (ch == '/' || ch == '\\')) {
    state_ = State::special_authority_ignore_slashes;
  } else if (ch == '/') {
    state_ = State::authority;
  } else {
    copy_authority(*base_);
    state_ = State::path;
    --p_;
  }
}

void UrlParser::special_authority_slashes_state(int ch) {
  state_ = State::special_authority_ignore_slashes;
  if (ch == '/' && remaining().starts_with('/')) ++p_;
  else --p_;
}

void UrlParser::special_authority_ignore_slashes_state(int ch) {
  if (ch != '/' && ch != '\\') {
    state_ = State::authority;
    --p_;
  }
}

UrlParser::Step UrlParser::authority_state(int ch) {
  if (ch == '@') {
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (unsigned char b : buffer_) {
      if (b == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      append_encoded(password_token_seen_ ? url_.password_ : url_.username_, b, Set::userinfo);
    }
    buffer_.clear();
  } else if (ends_authority(ch)) {
    if (at_sign_seen_ && buffer_.empty()) return refuse(kEmptyHost);
    p_ -= buffer_.size() + 1;
    buffer_.clear();
    state_ = State::host;
  } else {
    buffer_ += static_cast<char>(ch);
  }
  return true;
}

UrlParser::Step UrlParser::host_state(int ch) {
  if (ch == ':' && !inside_brackets_) {
    if (buffer_.empty()) return refuse(kEmptyHost);
    if (!set_host(buffer_)) return false;
    state_ = State::port;
  } else if (ends_authority(ch)) {
    --p_;
    if (special() && buffer_.empty()) return refuse(kEmptyHost);
    if (!set_host(buffer_)) return false;
    state_ = State::path_start;
  } else {
    if (ch == '[') inside_brackets_ = true;
    if (ch == ']') inside_brackets_ = false;
    buffer_ += static_cast<char>(ch);
  }
  return true;
}

UrlParser::Step UrlParser::port_state(int ch) {
  if (is_digit(ch)) {
    buffer_ += static_cast<char>(ch);
    return true;
  }
  if (!ends_authority(ch)) return refuse(kBadPort);
  if (!buffer_.empty()) {
    auto digits = std::string_view(buffer_);
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size() - 1));
    unsigned port = 0;
    if (digits.size() > 5 || std::from_chars(digits.begin(), digits.end(), port).ec != std::errc() || port > 65535)
      return refuse(kBadPort);
    if (default_port(url_.scheme_) == port) url_.port_.reset();
    else url_.port_ = static_cast<std::uint16_t>(port);
    buffer_.clear();
  }
  state_ = State::path_start;
  --p_;
  return true;
}

void UrlParser::file_state(int ch) {
  url_.scheme_ = "file";
  url_.host_.clear();
  url_.host_kind_ = HostKind::empty;
  if (ch == '/' || ch == '\\') {
    state_ = State::file_slash;
  } else if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    url_.segments_ = base_->segments_;
    url_.query_ = base_->query_;
    if (ch == '?') {
      start_query();
    } else if (ch == '#') {
      start_fragment();
    } else if (ch != kEof) {
      url_.query_.reset();
      if (!starts_with_drive_letter(rest())) shorten_path();
      else url_.segments_.clear();
      state_ = State::path;
      --p_;
    }
  } else {
    state_ = State::path;
    --p_;
  }
}

void UrlParser::file_slash_state(int ch) {
  if (ch == '/' || ch == '\\') {
    state_ = State::file_host;
    return;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.host_kind_ = base_->host_kind_;
    if (!starts_with_drive_letter(rest()) && !base_->segments_.empty() &&
        is_normalized_drive_letter(base_->segments_[0]))
      url_.segments_.push_back(base_->segments_[0]);
  }
  state_ = State::path;
  --p_;
}

UrlParser::Step UrlParser::file_host_state(int ch) {
  if (!(ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#')) {
    buffer_ += static_cast<char>(ch);
    return true;
  }
  --p_;
  if (is_drive_letter(buffer_)) {
    // The buffer is kept: the path state takes it as the first segment.
    state_ = State::path;
  } else if (buffer_.empty()) {
    url_.host_.clear();
    url_.host_kind_ = HostKind::empty;
    state_ = State::path_start;
  } else {
    auto host = parse_host(buffer_, !special());
    if (!host) return refuse(host.error());
    if (host->text == "localhost") host = Host{HostKind::empty, ""};
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    buffer_.clear();
    state_ = State::path_start;
  }
  return true;
}

void UrlParser::path_start_state(int ch) {
  if (special()) {
    state_ = State::path;
    if (ch != '/' && ch != '\\') --p_;
  } else if (!override_ && ch == '?') {
    start_query();
  } else if (!override_ && ch == '#') {
    start_fragment();
  } else if (ch != kEof) {
    state_ = State::path;
    if (ch != '/') --p_;
  } else if (override_ && url_.host_kind_ == HostKind::none) {
    url_.segments_.emplace_back();
  }
}

void UrlParser::path_state(int ch) {
  const bool slash = ch == '/' || (special() && ch == '\\');
  if (!(ch == kEof || slash || (!override_ && (ch == '?' || ch == '#')))) {
    append_encoded(buffer_, static_cast<unsigned char>(ch), Set::path);
    return;
  }
  if (is_double_dot(buffer_)) {
    shorten_path();
    if (!slash) url_.segments_.emplace_back();
  } else if (is_single_dot(buffer_) && !slash) {
    url_.segments_.emplace_back();
  } else if (!is_single_dot(buffer_)) {
    if (url_.scheme_ == "file" && url_.segments_.empty() && is_drive_letter(buffer_)) buffer_[1] = ':';
    url_.segments_.push_back(buffer_);
  }
  buffer_.clear();
  if (ch == '?') start_query();
  else if (ch == '#') start_fragment();
}

void UrlParser::opaque_path_state(int ch) {
  if (ch == '?') {
    start_query();
  } else if (ch == '#') {
    start_fragment();
  } else if (ch == ' ' && (remaining().starts_with('?') || remaining().starts_with('#'))) {
    // Kept as a space it would be lost when the query or fragment goes.
    *url_.opaque_path_ += "%20";
  } else if (ch != kEof) {
    append_encoded(*url_.opaque_path_, static_cast<unsigned char>(ch), Set::c0);
  }
}

void UrlParser::query_state(int ch) {
  if (ch != kEof && ch != '#') {
    buffer_ += static_cast<char>(ch);
    return;
  }
  for (unsigned char b : buffer_) append_encoded(*url_.query_, b, special() ? Set::special_query : Set::query);
  buffer_.clear();
  if (ch == '#') start_fragment();
}

void UrlParser::fragment_state(int ch) {
  if (ch != kEof) append_encoded(*url_.fragment_, static_cast<unsigned char>(ch), Set::fragment);
}

std::expected<Url, std::string> Url::parse(std::string_view input, const Url* base) {
  Url url;
  UrlParser parser(input, url, base, std::nullopt);
  if (auto done = parser.run(); !done) return std::unexpected(done.error());
  return url;
}

std::string Url::host() const { return host_; }

std::optional<std::uint16_t> Url::port_or_default() const {
  return port_ ? port_ : default_port(scheme_);
}

bool Url::special() const { return is_special(scheme_); }

std::string Url::path() const {
  if (opaque_path_) return *opaque_path_;
  std::string out;
  for (const auto& segment : segments_) out += '/' + segment;
  return out;
}

std::string Url::href() const {
  std::string out = scheme_ + ':';
  if (host_kind_ != HostKind::none) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ':' + password_;
      out += '@';
    }
    out += host_;
    if (port_) out += ':' + std::to_string(*port_);
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query_) out += '?' + *query_;
  if (fragment_) out += '#' + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!special() || scheme_ == "file") return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) out += ':' + std::to_string(*port_);
  return out;
}

bool same_origin(const Url& a, const Url& b) {
  auto oa = a.origin();
  return oa != "null" && oa == b.origin();
}

bool Url::set_scheme(std::string_view given) {
  std::string text(given);
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
  std::string scheme;
  size_t i = 0;
  if (text.empty() || !is_alpha(text[0])) return false;
  while (i < text.size() && (is_alnum(static_cast<unsigned char>(text[i])) || text[i] == '+' ||
                             text[i] == '-' || text[i] == '.'))
    scheme += lower(text[i++]);
  if (i < text.size() && text[i] != ':') return false;
  if (is_special(scheme_) != is_special(scheme)) return false;
  if ((!username_.empty() || !password_.empty() || port_) && scheme == "file") return false;
  if (scheme_ == "file" && host_kind_ == HostKind::empty) return false;
  scheme_ = std::move(scheme);
  if (port_ && port_ == default_port(scheme_)) port_.reset();
  return true;
}

void Url::set_path(std::string_view path) {
  if (opaque_path_) return;
  segments_.clear();
  UrlParser parser(path, *this, nullptr, UrlParser::State::path_start);
  (void)parser.run();  // a path never fails to parse
}

void Url::append_query_pair(std::string_view name, std::string_view value) {
  if (!query_ || query_->empty()) query_ = "";
  else *query_ += '&';
  *query_ += form_urlencode(name) + '=' + form_urlencode(value);
}

std::string form_urlencode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char b : text) {
    if (b == ' ') out += '+';
    else append_encoded(out, b, Set::form);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto item : split(query, '&')) {
    if (item.empty()) continue;
    auto eq = item.find('=');
    auto decode = [](std::string_view s) {
      std::string plus(s);
      std::replace(plus.begin(), plus.end(), '+', ' ');
      return lossy_utf8(percent_decode(plus));
    };
    pairs.emplace_back(decode(item.substr(0, eq)), eq == item.npos ? "" : decode(item.substr(eq + 1)));
  }
  return pairs;
}

}  // namespace common
