#include <map>

#include "app/update.hpp"
#include "app/update_internal.hpp"
#include "common/record.hpp"
#include "common/text.hpp"
#include "config/context.hpp"

namespace update {

namespace detail {

std::string_view strip_v(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

}  // namespace detail

using common::split_lines;
using detail::strip_v;

namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};
const record::Schema<PlatformEntry> kPlatformEntry{
    "PlatformEntry",
    {record::required("url", &PlatformEntry::url),
     record::required("signature", &PlatformEntry::signature)},
    record::kObjectOnly};
const record::Schema<PlatformEntry>& record_schema(const PlatformEntry*) { return kPlatformEntry; }

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<std::string> url;
  std::optional<std::string> signature;
};
const record::Schema<Manifest> kManifest{
    "RemoteRelease",
    {record::required("version", &Manifest::version), record::optional("notes", &Manifest::notes),
     record::optional("pub_date", &Manifest::pub_date),
     record::optional("platforms", &Manifest::platforms), record::optional("url", &Manifest::url),
     record::optional("signature", &Manifest::signature)},
    record::kObjectOnly};

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& k : keys) out += (out.empty() ? "" : ", ") + k;
  return out;
}


}  // namespace

std::expected<std::optional<Release>, std::string> parse_manifest(
    std::string_view body, std::string_view current, const std::vector<std::string>& targets) {
  auto doc = record::parse<Manifest>(body, kManifest);
  if (!doc) return std::unexpected(doc.error());
  auto version = context::parse_semver(strip_v(doc->version));
  if (!version) return std::unexpected(version.error());
  if (!doc->platforms) {
    if (!doc->url) return std::unexpected(std::string("missing field `platforms`"));
    if (!doc->signature) return std::unexpected(std::string("missing field `signature`"));
  }

  auto cur = context::parse_semver(strip_v(current));
  if (!cur) return std::unexpected(cur.error());
  if (context::compare(*version, *cur) <= 0) return std::optional<Release>();

  Release r{version->text(), doc->notes, "", ""};
  if (!doc->platforms) {
    r.url = *doc->url, r.signature = *doc->signature;
    return r;
  }
  for (const auto& key : targets) {
    if (auto it = doc->platforms->find(key); it != doc->platforms->end()) {
      r.url = it->second.url;
      r.signature = it->second.signature;
      return r;
    }
  }
  if (targets.size() == 1)
    return std::unexpected("the platform `" + targets[0] +
                           "` was not found in the response `platforms` object");
  return std::unexpected("None of the fallback platforms `[" + joined(targets) +
                         "]` were found in the response `platforms` object");
}


ojson update_info(const std::optional<Release>& release) {
  if (!release) return nullptr;
  ojson info = ojson::object();
  info["version"] = release->version;
  info["notes"] = release_note_lines(release->notes);
  return info;
}

namespace {

// Unicode White_Space, as a UTF-8 sequence at the front or back of `s`.
size_t space_at_front(std::string_view s) {
  static constexpr std::string_view kMulti[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;  // U+2000..U+200A
  for (auto m : kMulti)
    if (s.starts_with(m)) return m.size();
  return 0;
}

size_t space_at_back(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at_front(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::vector<std::string> release_note_lines(std::optional<std::string_view> notes) {
  std::vector<std::string> out;
  if (!notes) return out;
  for (std::string_view line : split_lines(*notes)) {
    while (size_t n = space_at_front(line)) line.remove_prefix(n);
    while (size_t n = space_at_back(line)) line.remove_suffix(n);
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}


}  // namespace update
