#pragma once
// A compact WHATWG URL: the special schemes (http, https, ws, wss, ftp, file)
// and opaque others, IPv4 number forms, IPv6, default ports dropped,
// dot-segments, percent-encoding as browsers do it. Deliberate gap: hosts
// that are not ASCII after percent-decoding are refused (no IDNA). A label in
// Punycode ("xn--…") must decode (RFC 3492) to a label that is not empty,
// not ASCII only, in NFC, of assigned code points without a leading mark,
// each unchanged by case folding and NFKC (the deviations ß, ς and the
// joiners aside); the exact IDNA status table and its bidi and joiner rules
// are not checked.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace common {

class Url {
 public:
  // Parses `input`, resolved against `base` when given. The error is the
  // parser's message ("relative URL without a base", "empty host",
  // "invalid port number", "invalid IPv4 address", ...).
  static std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

  // `ref` resolved against this URL ("/chat/code" replaces the path).
  std::expected<Url, std::string> join(std::string_view ref) const { return parse(ref, this); }

  std::string href() const;            // the whole URL as text
  const std::string& scheme() const { return scheme_; }  // without ':'
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  std::string host() const;            // host text: "a.b", "1.2.3.4", "[::1]"; "" when none
  std::optional<std::uint16_t> port() const { return port_; }  // absent when default
  std::optional<std::uint16_t> port_or_default() const;
  std::string path() const;            // "/a/b", or the opaque path
  const std::optional<std::string>& query() const { return query_; }     // without '?'
  const std::optional<std::string>& fragment() const { return fragment_; }  // without '#'
  bool special() const;
  bool has_opaque_path() const { return opaque_path_.has_value(); }

  // ASCII serialisation of the origin ("https://a.b:8443"); "null" when opaque.
  std::string origin() const;

  // The protocol setter: false, and nothing changed, when the rules refuse
  // (special <-> non-special, "file" with credentials or a port, ...).
  bool set_scheme(std::string_view scheme);
  // The pathname setter; no effect on an opaque path.
  void set_path(std::string_view path);
  // Appends name=value form-encoded, after '&' when a query is already there.
  void append_query_pair(std::string_view name, std::string_view value);
  // The query read as form data (absent query: none).

 private:
  enum class HostKind { none, empty, domain, opaque, ipv4, ipv6 };
  friend class UrlParser;
  std::string scheme_, username_, password_, host_;  // host_ holds its serialisation
  HostKind host_kind_ = HostKind::none;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> segments_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_, fragment_;
};

// Same scheme, host and port; an opaque origin is never the same as another.
bool same_origin(const Url& a, const Url& b);

// application/x-www-form-urlencoded: ASCII alphanumerics and "*-._" stay,
// ' ' becomes '+', every other byte %XX (upper-case hex).
std::string form_urlencode(std::string_view text);
// The reverse for one query: pairs split at '&' and the first '='.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view query);

}  // namespace common
