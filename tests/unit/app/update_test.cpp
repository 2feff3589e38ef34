// Updates against a real HTTP peer on 127.0.0.1, with keys and signatures made
// by the minisign tool at test time.
#include "app/update.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "app/commands.hpp"
#include "common/base64.hpp"
#include "common/files.hpp"
#include "common/tasks.hpp"
#include "config/context.hpp"
#include "hub/status_hub.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

// ---------------------------------------------------------------------------
// Helpers

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t quiet;  // minisign chats on stdout
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string slurp(const fs::path& p) { return common::read_file(p).value_or(""); }

void put(const fs::path& p, std::string_view data, unsigned mode = 0644) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(common::write_file_replacing(p, data, mode).has_value()) << p;
}

std::string base64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// A Minisign key pair made by the minisign tool.
class Key {
 public:
  Key() {
    EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", (dir_ / "k.pub").string(), "-s",
                   (dir_ / "k.key").string()}),
              0);
  }
  // The configuration's form: base64 of the whole public-key file.
  std::string pubkey() const { return base64(slurp(dir_ / "k.pub")); }

  // The manifest's form: base64 of the whole signature file.
  std::string sign(std::string_view data, const std::string& trusted, bool legacy = false) const {
    put(dir_ / "data", data);
    std::vector<std::string> args = {"minisign", "-S", "-s", (dir_ / "k.key").string(), "-m",
                                     (dir_ / "data").string(), "-x", (dir_ / "data.minisig").string(),
                                     "-t", trusted};
    if (legacy) args.push_back("-l");
    EXPECT_EQ(run(args), 0);
    return base64(slurp(dir_ / "data.minisig"));
  }

 private:
  TempDir dir_;
};

const Key& key() {
  static Key* k = new Key;
  return *k;
}
const Key& other_key() {
  static Key* k = new Key;
  return *k;
}

using peers::HttpPeer;
using peers::HttpResponse;

HttpResponse reply(int status, std::string body = "", std::chrono::milliseconds delay = 0ms) {
  HttpResponse r = HttpResponse::text(std::move(body), "application/json");
  r.status = status;
  r.delay = delay;
  return r;
}

// A tar.gz written member by member, so tests can build archives that a
// careful packer would never make.
struct Member {
  std::string name;
  char type = '0';
  std::string content;
  std::string link;
  unsigned mode = 0644;
};

std::string tar_gz(const std::vector<Member>& members) {
  std::string tar;
  auto octal = [](char* field, size_t len, unsigned long long v) {
    field[len - 1] = '\0';
    for (size_t i = len - 1; i-- > 0; v >>= 3) field[i] = char('0' + (v & 7));
  };
  for (const auto& m : members) {
    char h[512] = {};
    std::memcpy(h, m.name.data(), std::min<size_t>(m.name.size(), 100));
    octal(h + 100, 8, m.mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    bool has_body = m.type == '0' || m.type == 'x';
    octal(h + 124, 12, has_body ? m.content.size() : 0);
    octal(h + 136, 12, 0);
    h[156] = m.type;
    std::memcpy(h + 157, m.link.data(), std::min<size_t>(m.link.size(), 100));
    std::memcpy(h + 257, "ustar", 6);
    std::memcpy(h + 263, "00", 2);
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    if (has_body) {
      tar += m.content;
      tar.append((512 - m.content.size() % 512) % 512, '\0');
    }
  }
  tar.append(1024, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, tar.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(tar.data());
  zs.avail_in = tar.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One pax extended-header record: "<length> <key>=<value>\n".
std::string pax(const std::string& key, const std::string& value) {
  std::string rest = " " + key + "=" + value + "\n";
  size_t len = rest.size() + 1;
  while (std::to_string(len).size() + rest.size() != len) ++len;
  return std::to_string(len) + rest;
}

std::string manifest(const std::string& version, const std::string& url, const std::string& sig,
                     const std::string& platform = "linux-x86_64") {
  json m = {{"version", version},
            {"notes", "first\r\n\r\n  second  \r\n"},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms", {{platform, {{"url", url}, {"signature", sig}}}}}};
  return m.dump();
}

std::string tc(const std::string& version) { return "timestamp:1\tfile:zorbu.tar.gz\tversion:" + version; }

update::Config config_for(const HttpPeer& peer) {
  update::Config c;
  c.origin = peer.origin();
  c.pubkey = key().pubkey();
  c.targets = {"linux-x86_64"};
  c.limits = {2000ms, 2s};
  return c;
}

// ---------------------------------------------------------------------------
// Release notes

TEST(UpdateNotes, SplitsTrimsAndDropsEmptyLines) {
  struct Case { std::optional<std::string> notes; std::vector<std::string> lines; } cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"a\r\n\r\n  b  \r\n", {"a", "b"}},
      {"one\ntwo", {"one", "two"}},
      {"\n\n\n", {}},
      {"\t x y \t\n", {"x y"}},
      {"\xE3\x80\x80全角\xE3\x80\x80\n\xC2\xA0nbsp\xC2\xA0", {"全角", "nbsp"}},  // Unicode spaces
      {"a\rb\n", {"a\rb"}},  // a lone CR inside a line stays
  };
  for (const auto& c : cases) EXPECT_EQ(update::release_note_lines(c.notes), c.lines);
}

TEST(UpdateNotes, UpdateInfoKeepsFieldOrder) {
  update::Release r{"1.2.3", "x\ny", "u", "s"};
  EXPECT_EQ(common::dump(update::update_info(r)), R"({"version":"1.2.3","notes":["x","y"]})");
  EXPECT_EQ(common::dump(update::update_info(update::Release{"1.2.3", std::nullopt, "u", "s"})),
            R"({"version":"1.2.3","notes":[]})");
  EXPECT_TRUE(update::update_info(std::nullopt).is_null());
}

// ---------------------------------------------------------------------------
// Manifest

TEST(UpdateManifest, ReadsTheReleaseForThisPlatform) {
  const std::vector<std::string> keys = {"linux-x86_64"};
  auto r = update::parse_manifest(manifest("0.3.0", "http://x/p.tar.gz", "SIG"), "0.2.7", keys);
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error());
  EXPECT_EQ((*r)->version, "0.3.0");
  EXPECT_EQ((*r)->url, "http://x/p.tar.gz");
  EXPECT_EQ((*r)->signature, "SIG");
  EXPECT_EQ((*r)->notes, "first\r\n\r\n  second  \r\n");

  auto single = update::parse_manifest(R"({"version":"v0.3.0","url":"http://x/s","signature":"S"})",
                                       "0.2.7", keys);
  ASSERT_TRUE(single && *single);
  EXPECT_EQ((*single)->version, "0.3.0");
  EXPECT_EQ((*single)->url, "http://x/s");
}

TEST(UpdateManifest, NoUpdateUnlessGreater) {
  const std::vector<std::string> keys = {"linux-x86_64"};
  for (const char* v : {"0.2.7", "0.2.6", "0.2.7-rc.1", "0.2.7+build.9", "0.1.99"}) {
    auto r = update::parse_manifest(manifest(v, "u", "s"), "0.2.7", keys);
    ASSERT_TRUE(r) << v << ": " << r.error();
    EXPECT_FALSE(*r) << v;
  }
}

TEST(UpdateManifest, ErrorTexts) {
  const std::vector<std::string> one = {"linux-x86_64"};
  const std::vector<std::string> two = {"linux-x86_64-tgz", "linux-x86_64"};
  struct Case { std::string body; std::vector<std::string> keys; std::string error; } cases[] = {
      {manifest("0.3.0", "u", "s", "windows-x86_64"), one,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {manifest("0.3.0", "u", "s", "windows-x86_64"), two,
       "None of the fallback platforms `[linux-x86_64-tgz, linux-x86_64]` were found in the "
       "response `platforms` object"},
      {R"({"platforms":{}})", one, "missing field `version` at line 1 column 16"},
      {R"({"version":"0.3.0"})", one, "missing field `platforms`"},
      {R"({"version":3,"platforms":{}})", one, "invalid type: integer `3`, expected a string at line 1 column 12"},
      {R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"u"}}})", one,
       "missing field `signature` at line 1 column 58"},
      {R"({"version":"0.3.0","url":"u"})", one, "missing field `signature`"},
      {R"({"version":"0.3.0","version":"0.4.0","platforms":{}})", one,
       "duplicate field `version` at line 1 column 28"},
      {"not json", one, "expected ident at line 1 column 2"},
      {R"({"version":"0.3","platforms":{}})", one, "unexpected end of input while parsing patch version number"},
  };
  for (const auto& c : cases) {
    auto r = update::parse_manifest(c.body, "0.2.7", c.keys);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
}

TEST(UpdateManifest, TargetIsThisMachine) {
  auto keys = update::target_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_TRUE(keys[0] == "linux-x86_64" || keys[0] == "linux-aarch64") << keys[0];
}

TEST(UpdateManifest, ProgramSettingsComeFromTheConfiguration) {
  auto ctx = context::build_generated_context(assets::EmbeddedAssets::builtin());
  auto c = update::default_config(ctx.app_config);
  EXPECT_EQ(c.origin, update::kDownloadOrigin);
  EXPECT_EQ(c.pubkey, ctx.app_config.updater_pubkey());
  EXPECT_EQ(c.pubkey.size(), 152u);
  EXPECT_EQ(c.current_version, "0.2.7");
  // The built-in key reads as a Minisign key; it just is not ours.
  auto r = update::verify_signature("x", key().sign("x", tc("1.0.0")), c.pubkey, "1.0.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");
}

TEST(UpdateManifest, EndpointIsOnTheDownloadOrigin) {
  update::Config c;
  EXPECT_EQ(*update::endpoint(c), std::string(update::kDownloadOrigin) + "/desktop/latest.json");
  EXPECT_TRUE(update::endpoint(c)->starts_with("https://"));
  c.origin = "http://[::1";
  EXPECT_FALSE(update::endpoint(c));
}

// ---------------------------------------------------------------------------
// Signatures

TEST(UpdateSignature, AcceptsPrehashedAndLegacy) {
  const std::string data = "package bytes\n";
  for (bool legacy : {false, true}) {
    auto sig = key().sign(data, tc("0.3.0"), legacy);
    auto r = update::verify_signature(data, sig, key().pubkey(), "0.3.0");
    EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error();
  }
  // A leading 'v' counts on neither side.
  EXPECT_TRUE(update::verify_signature(data, key().sign(data, tc("v0.3.0")), key().pubkey(), "0.3.0"));
  EXPECT_TRUE(update::verify_signature(data, key().sign(data, tc("0.3.0")), key().pubkey(), "v0.3.0"));
}

// Files saved on another system: every line may end in "\r\n", and the last
// one in a lone "\r" where its "\n" was cut off.
TEST(UpdateSignature, LineEndsOfEitherKind) {
  const std::string data = "package bytes\n";
  auto reshape = [](const std::string& b64, bool cut_last) {
    std::string file = *common::base64_decode(b64), out;
    for (char c : file) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    if (cut_last) out.pop_back();
    return base64(out);
  };
  for (bool cut_last : {false, true}) {
    auto r = update::verify_signature(data, reshape(key().sign(data, tc("0.3.0")), cut_last),
                                      reshape(key().pubkey(), cut_last), "0.3.0");
    EXPECT_TRUE(r) << (cut_last ? "lone CR at the end: " : "CR LF: ") << r.error();
  }
}

TEST(UpdateSignature, RefusesEveryTamperedPart) {
  const std::string data = "package bytes\n";
  const std::string good = key().sign(data, tc("0.3.0"));
  const std::string sig_file = *[&] {
    std::string bin(good.size(), '\0');
    size_t len;
    sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), good.data(), good.size(),
                      nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
    bin.resize(len);
    return std::optional<std::string>(bin);
  }();
  auto edit_trusted = [&](const std::string& replacement) {
    std::string f = sig_file;
    size_t start = f.find("trusted comment: ", f.find('\n'));
    size_t end = f.find('\n', start);
    f.replace(start, end - start, "trusted comment: " + replacement);
    return base64(f);
  };
  std::string changed = data;
  changed[3] ^= 1;

  struct Case { const char* what; std::string data, sig, pubkey, version, error; } cases[] = {
      {"another key", data, other_key().sign(data, tc("0.3.0")), key().pubkey(), "0.3.0",
       "The signature was created with a different key than the one provided"},
      {"one byte changed", changed, good, key().pubkey(), "0.3.0", "The signature verification failed"},
      {"trusted comment edited", data, edit_trusted(tc("0.9.9")), key().pubkey(), "0.3.0",
       "The signature verification failed"},
      {"no version", data, key().sign(data, "timestamp:1\tfile:zorbu.tar.gz"), key().pubkey(), "0.3.0",
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {"version only inside another field", data, key().sign(data, "file:version:0.3.0"),
       key().pubkey(), "0.3.0",
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {"another version", data, key().sign(data, tc("0.2.9")), key().pubkey(), "0.3.0",
       "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"not base64", data, "%%%", key().pubkey(), "0.3.0",
       "The update signature cannot be decoded as base64; it must be the content of the signature "
       "file"},
      {"not a signature file", data, base64("hello\nworld\n"), key().pubkey(), "0.3.0",
       "Invalid encoding in minisign data"},
      {"unknown algorithm", data, [&] {
         std::string f = sig_file;
         size_t start = f.find('\n') + 1;
         std::string line = f.substr(start, f.find('\n', start) - start);
         std::string bin(74, '\0');
         size_t len;
         sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), 74, line.data(), line.size(),
                           nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
         bin[1] = 'X';
         f.replace(start, line.size(), base64(bin));
         return base64(f);
       }(), key().pubkey(), "0.3.0", "Unexpected signature algorithm"},
  };
  for (const auto& c : cases) {
    auto r = update::verify_signature(c.data, c.sig, c.pubkey, c.version);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(UpdateSignature, Base64MustBeCanonical) {
  const std::string data = "package bytes\n";
  const std::string sig_error =
      "The update signature cannot be decoded as base64; it must be the content of the signature file";
  // "YWJjZA==" is "abcd": it decodes, and then is no signature file.
  struct Case { const char* what; std::string sig, pubkey, error; } cases[] = {
      {"canonical", "YWJjZA==", key().pubkey(), "Invalid encoding in minisign data"},
      {"padding left out", "YWJjZA", key().pubkey(), sig_error},
      {"trailing bits set", "YWJjZB==", key().pubkey(), sig_error},
      {"URL-safe alphabet", "YWJj-A==", key().pubkey(), sig_error},
      {"key not base64", key().sign(data, tc("0.3.0")), "YWJjZA",
       "The public key cannot be decoded as base64; it must be the content of the public-key file"},
  };
  for (const auto& c : cases) {
    auto r = update::verify_signature(data, c.sig, c.pubkey, "0.3.0");
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// ---------------------------------------------------------------------------
// Checks against the peer

TEST(UpdateCheck, AnswersAndEvents) {
  HttpPeer peer;
  struct Case { const char* what; HttpResponse reply; std::optional<std::string> result, error; } cases[] = {
      {"204", reply(204), "null", std::nullopt},
      {"same version", reply(200, manifest("0.2.7", "u", "s")), "null", std::nullopt},
      {"newer", reply(200, manifest("0.3.0", "u", "s")),
       R"({"version":"0.3.0","notes":["first","second"]})", std::nullopt},
      {"404", reply(404, "nope"), std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"500", reply(500, "{}"), std::nullopt, "Could not fetch a valid release JSON from the remote"},
      {"missing platform", reply(200, manifest("0.3.0", "u", "s", "windows-x86_64")), std::nullopt,
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
  };
  for (const auto& c : cases) {
    peer.route("/desktop/latest.json", c.reply);
    std::vector<std::pair<std::string, json>> events;
    auto r = update::update_check(config_for(peer), [&](const std::string& e, const json& p) {
      events.emplace_back(e, p);
    });
    if (c.result) {
      ASSERT_TRUE(r) << c.what << ": " << r.error();
      EXPECT_EQ(common::dump(*r), *c.result) << c.what;
      ASSERT_EQ(events.size(), 1u) << c.what;
      EXPECT_EQ(events[0].first, "desktop://update");
      EXPECT_EQ(events[0].second, json::parse(*c.result)) << c.what;  // event: keys sorted
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error(), *c.error) << c.what;
      EXPECT_TRUE(events.empty()) << c.what;
    }
  }
  peer.route("/desktop/latest.json", reply(200, "{not json"));
  auto bad = update::update_check(config_for(peer), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "key must be a string at line 1 column 2");

  auto seen = peer.requests_to("/desktop/latest.json");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("accept"), "application/json");
  EXPECT_TRUE(seen[0].header("user-agent").starts_with("ZorbuUpdater/0.2.7"))
      << seen[0].header("user-agent");
}

// The page's road: the dispatcher runs both commands off the delivering thread.
TEST(UpdateCheck, PageCommandsAnswerThroughTheDispatcher) {
  HttpPeer peer;
  peer.route("/desktop/latest.json", reply(200, manifest("0.3.0", peer.url("/p.tar.gz"), "s")));
  peer.route("/p.tar.gz", reply(404));
  commands::Dispatcher dispatcher;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  update::add_update_commands(
      dispatcher, {config_for(peer),
                   [&](const std::string& e, const json&) {
                     std::lock_guard l(mu);
                     events.push_back(e);
                   },
                   {"/nonexistent/app", "zorbu-desktop"},
                   [](const fs::path&) { ADD_FAILURE() << "relaunched"; }});
  auto call = [&](std::string_view name) {
    std::optional<commands::Reply> answer;
    EXPECT_TRUE(dispatcher.dispatch(name, json::object(), [&](commands::Reply r) {
      std::lock_guard l(mu);
      answer = std::move(r);
      cv.notify_all();
    }));
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return answer.has_value(); })) << name;
    return answer.value_or(std::unexpected("no answer"));
  };
  auto checked = call("update_check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(*checked, R"({"version":"0.3.0","notes":["first","second"]})");
  EXPECT_EQ(events, std::vector<std::string>{"desktop://update"});
  auto installed = call("update_install");
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "Download request failed with status: 404 Not Found");
}

TEST(UpdateCheck, UnreachableOriginGivesTheClientMessage) {
  update::Config c;
  c.limits = {2000ms, 2s};
  c.origin = "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port());
  auto r = update::update_check(c, [](const std::string&, const json&) { ADD_FAILURE() << "emitted"; });
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("127.0.0.1"), std::string::npos) << r.error();
}

TEST(UpdateCheck, StalledServerTimesOut) {
  HttpPeer peer;
  peer.route("/desktop/latest.json", HttpResponse::silent_response());
  update::Config c = config_for(peer);
  c.limits = {1000ms, 1s};
  auto start = std::chrono::steady_clock::now();
  auto r = update::check(c);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(r.error().find("Operation too slow"), std::string::npos) << r.error();
}

// ---------------------------------------------------------------------------
// Watch task

struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;
  std::vector<std::string> warnings;
  bool wait(size_t events_n, size_t warnings_n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return events.size() >= events_n && warnings.size() >= warnings_n; });
  }
};

update::WatchOptions watch_options(const HttpPeer& peer, Recorder& rec) {
  update::WatchOptions o;
  o.config = config_for(peer);
  o.emit = [&rec](const std::string& event, const json& payload) {
    EXPECT_EQ(event, "desktop://update");
    std::lock_guard l(rec.mu);
    rec.events.push_back(payload);
    rec.cv.notify_all();
  };
  o.warn = [&rec](const std::string& detail) {
    std::lock_guard l(rec.mu);
    rec.warnings.push_back(detail);
    rec.cv.notify_all();
  };
  o.first_delay = 50ms;
  o.interval = 150ms;
  return o;
}

TEST(UpdateWatch, AnnouncesEveryCheckAndCountsFromItsEnd) {
  HttpPeer peer;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  peer.route("/desktop/latest.json", [&](const peers::HttpRequest&) {
    std::lock_guard l(mu);
    arrivals.push_back(std::chrono::steady_clock::now());
    return reply(200, manifest("0.3.0", "u", "s"), 300ms);
  });
  Recorder rec;
  auto watcher = update::update_watch_task(tasks::io(), watch_options(peer, rec));
  ASSERT_TRUE(rec.wait(3, 0));
  watcher->stop();
  {
    std::lock_guard l(rec.mu);
    for (const auto& e : rec.events)
      EXPECT_EQ(e, json::parse(R"({"notes":["first","second"],"version":"0.3.0"})"));
    EXPECT_TRUE(rec.warnings.empty());
  }
  std::lock_guard l(mu);
  ASSERT_GE(arrivals.size(), 3u);
  // The next check waits the interval after the previous one ended (300 ms answer).
  for (size_t i = 0; i + 1 < arrivals.size(); ++i) EXPECT_GE(arrivals[i + 1] - arrivals[i], 450ms);
}

TEST(UpdateWatch, FailuresBecomeWarningsAndEmitNothing) {
  HttpPeer peer;
  peer.route("/desktop/latest.json", reply(503));
  Recorder rec;
  auto watcher = update::update_watch_task(tasks::io(), watch_options(peer, rec));
  ASSERT_TRUE(rec.wait(0, 2));
  watcher->stop();
  std::lock_guard l(rec.mu);
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(rec.warnings[0], "Could not fetch a valid release JSON from the remote");
}

TEST(UpdateWatch, HubFormLogsFailuresInTheActivityLog) {
  HttpPeer peer;
  update::Config c = config_for(peer);
  c.origin = "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> page_events;
  auto hub = state::make_hub(
      [&](const std::string& event, const json&) {
        std::lock_guard l(mu);
        page_events.push_back(event);
        cv.notify_all();
      },
      {}, "/tmp");
  auto watcher = update::update_watch_task(tasks::io(), hub, [&](const std::string& e, const json&) {
    std::lock_guard l(mu);
    page_events.push_back(e);
  }, c, 50ms, 1h);
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !page_events.empty(); }));
  }
  watcher->stop();
  auto log = state::activity_list(*hub);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, "warn");
  EXPECT_EQ(log[0].method, "update_check");
  EXPECT_NE(log[0].detail.find("127.0.0.1"), std::string::npos) << log[0].detail;
  std::lock_guard l(mu);
  EXPECT_EQ(page_events, std::vector<std::string>{"desktop://activity"});
}

TEST(UpdateWatch, NoUpdateIsAnnouncedAsNullAndStopEndsIt) {
  HttpPeer peer;
  peer.route("/desktop/latest.json", reply(204));
  Recorder rec;
  auto options = watch_options(peer, rec);
  // Held by the watcher's functions: the count falls once its loop has ended.
  auto held = std::make_shared<int>(0);
  options.warn = [held, warn = std::move(options.warn)](const std::string& detail) { warn(detail); };
  auto watcher = update::update_watch_task(tasks::io(), std::move(options));
  ASSERT_TRUE(rec.wait(1, 0));
  watcher->stop();
  watcher.reset();
  EXPECT_TRUE(testing_support::eventually([&] { return held.use_count() == 1; })) << "checks go on after stop()";
  std::lock_guard l(rec.mu);
  EXPECT_TRUE(rec.events[0].is_null());
}

// ---------------------------------------------------------------------------
// Unpacking

TEST(UpdateUnpack, WritesFilesFoldersAndLinks) {
  TempDir dir;
  std::string big(200'000, 'z');
  auto pkg = tar_gz({{"./", '5', "", "", 0755},
                     {"bin/", '5', "", "", 0755},
                     {"bin/app", '0', "#!/bin/sh\n", "", 0755},
                     {"lib/libx.so.1", '0', big, "", 0644},
                     {"lib/libx.so", '2', "", "libx.so.1"},
                     {"bin/lib", '2', "", "../lib"},
                     {"./share/doc.txt", '0', "doc", "", 0600}});
  ASSERT_TRUE(update::unpack_package(pkg, dir.path()));
  EXPECT_EQ(slurp(dir / "bin/app"), "#!/bin/sh\n");
  EXPECT_EQ(fs::status(dir / "bin/app").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dir / "share/doc.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(slurp(dir / "lib/libx.so"), big);
  EXPECT_EQ(slurp(dir / "bin/lib/libx.so.1"), big);
}

TEST(UpdateUnpack, ReadsWhatTheTarToolWrites) {
  TempDir dir;
  fs::path tree = dir / "tree";
  std::string long_name(150, 'n');
  put(tree / "a" / long_name / "file", "deep");
  put(tree / "bin/app", "app", 0755);
  fs::create_symlink("../a", tree / "bin/a");
  fs::create_hard_link(tree / "bin/app", tree / "bin/app2");
  ASSERT_EQ(run({"tar", "-C", tree.string(), "-czf", (dir / "p.tgz").string(), "."}), 0);
  ASSERT_EQ(run({"tar", "-C", tree.string(), "--format=pax", "-czf", (dir / "pax.tgz").string(), "."}), 0);
  for (const char* name : {"p.tgz", "pax.tgz"}) {
    fs::path out = dir / (std::string(name) + ".out");
    fs::create_directory(out);
    auto r = update::unpack_package(slurp(dir / name), out);
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(slurp(out / "a" / long_name / "file"), "deep") << name;
    EXPECT_EQ(slurp(out / "bin/a" / long_name / "file"), "deep") << name;
    EXPECT_TRUE(fs::status(out / "bin/app").permissions() == fs::perms(0755)) << name;
    EXPECT_EQ(slurp(out / "bin/app2"), "app") << name;
  }
}

TEST(UpdateUnpack, RefusesMembersThatEscape) {
  TempDir dir;
  struct Case { const char* what; std::vector<Member> members; } cases[] = {
      {"absolute name", {{"/tmp/zorbu-evil", '0', "x"}}},
      {"dot-dot", {{"a/../../evil", '0', "x"}}},
      {"absolute link", {{"l", '2', "", "/etc"}}},
      {"link climbing out", {{"a/l", '2', "", "../../evil"}}},
      {"link climbing after descending", {{"x", '2', "", "."}, {"l", '2', "", "x/../evil"}}},
      {"write through a link", {{"d", '2', "", "."}, {"d/evil", '0', "x"}}},
      {"hard link climbing out", {{"h", '1', "", "../f"}}},
      {"hard link to an absolute name", {{"h", '1', "", "/etc/passwd"}}},
      {"hard link through a link", {{"d", '2', "", "."}, {"f", '0', "x"}, {"h", '1', "", "d/f"}}},
      {"hard link to no earlier member", {{"h", '1', "", "later"}, {"later", '0', "x"}}},
      {"device", {{"dev", '3', ""}}},
  };
  for (const auto& c : cases) {
    fs::path out = dir / c.what;
    fs::create_directory(out);
    auto r = update::unpack_package(tar_gz(c.members), out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/zorbu-evil"));
}

TEST(UpdateUnpack, HardLinksShareAnEarlierMember) {
  TempDir dir;
  auto pkg = tar_gz({{"bin/app", '0', "#!/bin/sh\n", "", 0755},
                     {"bin/again", '1', "", "bin/app"},
                     {"top", '1', "", "./bin/app"}});
  auto r = update::unpack_package(pkg, dir.path());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(slurp(dir / "top"), "#!/bin/sh\n");
  EXPECT_EQ(fs::hard_link_count(dir / "bin/app"), 3u);
  EXPECT_FALSE(fs::is_symlink(dir / "bin/again"));
}

// A NUL ends the name at the system call, so "..\0/x" would open "..".
TEST(UpdateUnpack, NulInANameOrLinkIsADamagedHeader) {
  using namespace std::string_literals;
  TempDir dir;
  struct Case { const char* what; std::vector<Member> members; } cases[] = {
      {"path", {{"PaxHeaders/a", 'x', pax("path", "..\0/evil"s)}, {"a", '0', "x"}}},
      {"linkpath", {{"PaxHeaders/l", 'x', pax("linkpath", "..\0"s)}, {"l", '2', "", "a"}}},
      {"hard link", {{"a", '0', "x"}, {"PaxHeaders/h", 'x', pax("linkpath", "a\0"s)}, {"h", '1', "", "a"}}},
  };
  for (const auto& c : cases) {
    fs::path out = dir / c.what;
    fs::create_directory(out);
    auto r = update::unpack_package(tar_gz(c.members), out);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), "the package archive has a damaged header") << c.what;
  }
  EXPECT_FALSE(fs::exists(dir / "evil"));
  EXPECT_FALSE(fs::is_symlink(dir / "linkpath/l"));
}

// A package packed from a world-writable tree must not install writable files.
TEST(UpdateUnpack, ModesFollowTheUmask) {
  TempDir dir;
  auto pkg = tar_gz({{"./", '5', "", "", 0777},
                     {"d/", '5', "", "", 0777},
                     {"d/w", '0', "x", "", 0666},
                     {"run", '0', "x", "", 0777},
                     {"suid", '0', "x", "", 04777}});
  struct Case { mode_t umask, dir, file, program; } cases[] = {
      {022, 0755, 0644, 0755},
      {077, 0700, 0600, 0700},
      {000, 0755, 0644, 0755},  // group and others never get write
  };
  for (const auto& c : cases) {
    fs::path out = dir / std::to_string(c.umask);
    fs::create_directory(out);
    mode_t old = ::umask(c.umask);
    auto r = update::unpack_package(pkg, out);
    ::umask(old);
    ASSERT_TRUE(r) << r.error();
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::mask; };
    EXPECT_EQ(mode(out), fs::perms(c.dir)) << c.umask;
    EXPECT_EQ(mode(out / "d"), fs::perms(c.dir)) << c.umask;
    EXPECT_EQ(mode(out / "d/w"), fs::perms(c.file)) << c.umask;
    EXPECT_EQ(mode(out / "run"), fs::perms(c.program)) << c.umask;
    EXPECT_EQ(mode(out / "suid"), fs::perms(c.program)) << c.umask;
  }
}

TEST(UpdateUnpack, RefusesWhatIsNoPackage) {
  TempDir dir;
  auto pkg = tar_gz({{"bin/app", '0', std::string(5000, 'a')}});
  struct Case { std::string data, error; } cases[] = {
      {"MZ\x90\x00 a windows program", "invalid updater binary format"},
      {"PK\x03\x04 a zip", "invalid updater binary format"},
      {"", "invalid updater binary format"},
      {pkg.substr(0, pkg.size() / 2), "the package archive is truncated"},
  };
  for (const auto& c : cases) {
    auto r = update::unpack_package(c.data, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

// ---------------------------------------------------------------------------
// Install

// An install tree with a stand-in program that records how it was started.
struct InstallTree {
  TempDir dir;
  fs::path app() const { return dir / "app"; }
  InstallTree() { put(app() / "zorbu-desktop", "#!/bin/sh\necho old\n", 0755); }
  update::InstallTarget target() const { return {app(), "zorbu-desktop"}; }
  bool untouched() const {
    std::vector<fs::path> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    return names == std::vector<fs::path>{"app"} &&
           slurp(app() / "zorbu-desktop") == "#!/bin/sh\necho old\n";
  }
};

TEST(UpdateInstall, FailuresChangeNothing) {
  HttpPeer peer;
  InstallTree tree;
  const std::string good = tar_gz({{"zorbu-desktop", '0', "#!/bin/sh\n", "", 0755}});
  const std::string not_gzip = "MZ not an archive";
  const std::string escaping = tar_gz({{"zorbu-desktop", '0', "#!/bin/sh\n", "", 0755},
                                       {"../evil", '0', "x"}});
  const std::string no_program = tar_gz({{"other", '0', "x", "", 0755}});
  auto url = peer.origin() + "/p.tar.gz";
  struct Case { const char* what; std::string manifest; HttpResponse package; std::string error; } cases[] = {
      {"no update", manifest("0.2.7", url, key().sign(good, tc("0.2.7"))), reply(200, good),
       "已是最新版本"},
      {"download 404", manifest("0.3.0", url, key().sign(good, tc("0.3.0"))), reply(404),
       "Download request failed with status: 404 Not Found"},
      {"another key", manifest("0.3.0", url, other_key().sign(good, tc("0.3.0"))), reply(200, good),
       "The signature was created with a different key than the one provided"},
      {"signed for another version", manifest("0.3.0", url, key().sign(good, tc("0.2.9"))), reply(200, good),
       "The update was signed for version 0.2.9 but the update endpoint announced version 0.3.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"not a package", manifest("0.3.0", url, key().sign(not_gzip, tc("0.3.0"))), reply(200, not_gzip),
       "invalid updater binary format"},
      {"escaping member", manifest("0.3.0", url, key().sign(escaping, tc("0.3.0"))), reply(200, escaping),
       "archive member escapes the staging folder: ../evil"},
      {"no program", manifest("0.3.0", url, key().sign(no_program, tc("0.3.0"))), reply(200, no_program),
       "the update package does not contain the program zorbu-desktop"},
  };
  for (const auto& c : cases) {
    peer.route("/desktop/latest.json", reply(200, c.manifest));
    peer.route("/p.tar.gz", c.package);
    size_t downloads = peer.requests_to("/p.tar.gz").size();
    auto r = update::update_install(config_for(peer), tree.target(), [&](const fs::path&) {
      ADD_FAILURE() << c.what << ": relaunched";
    });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(tree.untouched()) << c.what;
    if (std::string(c.what) == "no update") {
      EXPECT_EQ(peer.requests_to("/p.tar.gz").size(), downloads);
    }
  }
  auto dl = peer.requests_to("/p.tar.gz");
  ASSERT_FALSE(dl.empty());
  EXPECT_EQ(dl[0].header("accept"), "application/octet-stream");
}

TEST(UpdateInstall, DownloadIsCappedAndStaysOnSafeSchemes) {
  HttpPeer peer;
  InstallTree tree;
  const std::string pkg = tar_gz({{"other", '0', "x", "", 0755}});
  const std::string sig = key().sign(pkg, tc("0.3.0"));
  peer.route("/pkg", reply(200, pkg));
  peer.route("/moved", HttpResponse::redirect(302, "/pkg"));
  peer.route("/away", HttpResponse::redirect(302, "http://zorbu.invalid/pkg"));
  struct Case { const char* what; std::string url; unsigned long long cap; std::string error; } cases[] = {
      {"redirect on this computer", peer.url("/moved"), 1 << 20,
       "the update package does not contain the program zorbu-desktop"},
      {"over the cap", peer.url("/pkg"), pkg.size() - 1,
       "the download is larger than " + std::to_string(pkg.size() - 1) + " bytes"},
      {"plain http elsewhere", "http://192.0.2.1/pkg", 1 << 20,
       "the update URL must use https (http only on this computer): http://192.0.2.1/pkg"},
      {"redirect to plain http elsewhere", peer.url("/away"), 1 << 20,
       "the update URL must use https (http only on this computer): http://zorbu.invalid/pkg"},
  };
  for (const auto& c : cases) {
    peer.route("/desktop/latest.json", reply(200, manifest("0.3.0", c.url, sig)));
    update::Config config = config_for(peer);
    config.limits.max_bytes = c.cap;
    auto r = update::update_install(config, tree.target(), [&](const fs::path&) { ADD_FAILURE() << c.what; });
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    EXPECT_TRUE(tree.untouched()) << c.what;
  }
}

TEST(UpdateInstall, UrlRules) {
  struct Case { std::string url, from; bool allowed; } cases[] = {
      {"https://download.zorbu.ai/p", "", true},
      {"https://download.zorbu.ai/p", "http", true},
      {"http://127.0.0.1:8080/p", "", true},
      {"http://127.9.9.9/p", "http", true},
      {"http://localhost/p", "", true},
      {"http://[::1]:80/p", "", true},
      {"http://download.zorbu.ai/p", "", false},
      {"http://10.0.0.1/p", "", false},
      {"http://127.0.0.1/p", "https", false},  // never weaker than where it came from
      {"ftp://127.0.0.1/p", "", false},
      {"file:///etc/passwd", "", false},
      {"not a url", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(update::check_url(c.url, c.from).has_value(), c.allowed) << c.url;
}

TEST(UpdateInstall, SwapsTheTreeAndRelaunchesTheNewProgram) {
  HttpPeer peer;
  InstallTree tree;
  put(tree.app() / "old-only", "gone after the swap");
  const std::string program = "#!/bin/sh\necho new\n";
  const std::string pkg = tar_gz({{"./", '5', "", "", 0755},
                                  {"zorbu-desktop", '0', program, "", 0755},
                                  {"runtime/", '5', "", "", 0755},
                                  {"runtime/tool", '0', "new tool", "", 0644}});
  peer.route("/p.tar.gz", reply(200, pkg));
  peer.route("/desktop/latest.json",
             reply(200, manifest("0.3.0", peer.origin() + "/p.tar.gz", key().sign(pkg, tc("0.3.0")))));

  // The relaunch is handed the new program; one that returns is a failure.
  std::vector<fs::path> relaunched;
  auto r = update::update_install(config_for(peer), tree.target(),
                                  [&](const fs::path& p) { relaunched.push_back(p); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the updated program was installed but could not be started");
  EXPECT_EQ(relaunched, std::vector<fs::path>{tree.app() / "zorbu-desktop"});
  EXPECT_EQ(slurp(tree.app() / "zorbu-desktop"), program);
  EXPECT_EQ(slurp(tree.app() / "runtime/tool"), "new tool");
  EXPECT_FALSE(fs::exists(tree.app() / "old-only"));
  EXPECT_EQ(fs::status(tree.app()).permissions() & fs::perms::all, fs::perms(0755));
  // Only the install folder is left beside it: the staging folder is gone.
  size_t entries = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(tree.dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
