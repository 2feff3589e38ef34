#include "link/credentials.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "common/json.hpp"
#include "peers/memory_credential_store.hpp"
#include "peers/support.hpp"
#include "platform/credential_backend.hpp"

extern char** environ;

namespace {

using credentials::DeviceCredential;

TEST(Credentials, AccountIsOriginWithoutTrailingSlashesAndUser) {
  struct Case { std::string origin; uint64_t user; std::string account; } cases[] = {
      {"https://api.zorbu.ai/", 42, "https://api.zorbu.ai#42"},
      {"https://api.zorbu.ai///", 42, "https://api.zorbu.ai#42"},
      {"http://127.0.0.1:8080/", 18446744073709551615u, "http://127.0.0.1:8080#18446744073709551615"},
      {"https://api.zorbu.ai", 0, "https://api.zorbu.ai#0"},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials::account_for(c.origin, c.user), c.account);
}

TEST(Credentials, StoredTextIsCompactWithIdFirstAndEscapes) {
  DeviceCredential c{"dev\"1", "tok\\en"};
  EXPECT_EQ(credentials::stored_text(c), R"({"device_id":"dev\"1","device_token":"tok\\en"})");
  EXPECT_EQ(credentials::parse_stored_text(credentials::stored_text(c)), c);
}

TEST(Credentials, ParseStoredText) {
  struct Case { std::string text; std::optional<DeviceCredential> want; } cases[] = {
      {R"({"device_id":"a","device_token":"b"})", DeviceCredential{"a", "b"}},
      {R"({"device_token":"b","extra":1,"device_id":"a"})", DeviceCredential{"a", "b"}},
      {R"({"device_id":"a"})", std::nullopt},
      {R"({"device_id":"a","device_token":7})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"device_id\":\"a\xff\",\"device_token\":\"b\"}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(credentials::parse_stored_text(c.text), c.want) << c.text;
}

TEST(Credentials, UsersAndOriginsAreIndependent) {
  peers::MemoryCredentialStore store;
  const std::string a = "https://a.example/", b = "https://b.example/";
  ASSERT_TRUE(credentials::save_device_credential(store, a, 1, {"d1", "t1"}));
  ASSERT_TRUE(credentials::save_device_credential(store, a, 2, {"d2", "t2"}));
  ASSERT_TRUE(credentials::save_device_credential(store, b, 1, {"d3", "t3"}));
  EXPECT_EQ(credentials::load_device_credential(store, a, 1), (DeviceCredential{"d1", "t1"}));
  EXPECT_EQ(credentials::load_device_credential(store, a, 2), (DeviceCredential{"d2", "t2"}));
  EXPECT_EQ(credentials::load_device_credential(store, b, 1), (DeviceCredential{"d3", "t3"}));
  credentials::delete_device_credential(store, a, 1);
  credentials::delete_device_credential(store, a, 1);  // already gone: nothing happens
  EXPECT_EQ(credentials::load_device_credential(store, a, 1), std::nullopt);
  EXPECT_TRUE(credentials::load_device_credential(store, a, 2));
}

TEST(Credentials, UnreadableStoredTextCountsAsMissing) {
  peers::MemoryCredentialStore store;
  ASSERT_TRUE(store.set(credentials::account_for("https://a.example/", 5), R"({"device_id":"x"})"));
  EXPECT_EQ(credentials::load_device_credential(store, "https://a.example/", 5), std::nullopt);
}

// The real Secret Service (the test harness runs an unlocked keyring).
TEST(SecretServiceStore, RoundTrip) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  auto store = credentials::make_os_store();
  const std::string origin = "https://secret-test-" + std::to_string(::getpid()) + ".example/";
  DeviceCredential first{"dev-é", "tok\"en\\1"}, second{"dev-2", "tok-2"};

  ASSERT_EQ(credentials::load_device_credential(*store, origin, 7), std::nullopt);
  auto saved = credentials::save_device_credential(*store, origin, 7, first);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(credentials::load_device_credential(*store, origin, 7), first);
  EXPECT_EQ(store->get(credentials::account_for(origin, 7)), credentials::stored_text(first));

  // Saving again replaces the one item; another user's item is separate.
  ASSERT_TRUE(credentials::save_device_credential(*store, origin, 7, second));
  ASSERT_TRUE(credentials::save_device_credential(*store, origin, 8, first));
  EXPECT_EQ(credentials::load_device_credential(*store, origin, 7), second);

  credentials::delete_device_credential(*store, origin, 7);
  credentials::delete_device_credential(*store, origin, 7);
  EXPECT_EQ(credentials::load_device_credential(*store, origin, 7), std::nullopt);
  EXPECT_EQ(credentials::load_device_credential(*store, origin, 8), first);
  credentials::delete_device_credential(*store, origin, 8);
}

// Run in a fresh process of this binary: the bus connection is a process-wide
// singleton, and the broken address must be the only one it ever saw.
TEST(SecretServiceStore, UnreachableServiceIsAStorageError) {
  if (std::getenv("ZORBU_TEST_BROKEN_BUS")) {
    platform::SecretServiceStore store;
    auto result = store.set("acct", "secret");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Couldn't access platform storage: ")) << result.error();
    EXPECT_EQ(store.get("acct"), std::nullopt);
    store.remove("acct");  // reports nothing
    return;
  }
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string command = "ZORBU_TEST_BROKEN_BUS=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus '" +
                        self + "' --gtest_filter=SecretServiceStore.UnreachableServiceIsAStorageError"
                        " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

// ---------------------------------------------------------------------------
// Without a Secret Service the credential lives in a file of the data
// directory. Each case runs in a fresh process of this binary, since the bus
// connection is a process-wide singleton.

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs this binary's `test` with the environment changed: `set` entries
// ("NAME=value") added, names in `unset` removed. The exit code.
int run_self(const std::string& test, const std::vector<std::string>& set,
             const std::vector<std::string>& unset = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string name = kv.substr(0, kv.find('='));
    bool drop = std::find(unset.begin(), unset.end(), name) != unset.end();
    for (const auto& s : set) drop = drop || s.starts_with(name + "=");
    if (!drop) env.push_back(kv);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::string self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> args = {self, "--gtest_filter=" + test};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A session bus of its own on which nothing offers the Secret Service (no
// service files, so nothing is started on demand either).
class BareBus {
 public:
  BareBus() {
    std::ofstream(dir_ / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)" << (dir_ / "bus").string() << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    std::string config = "--config-file=" + (dir_ / "bus.conf").string();
    std::vector<char*> argv = {const_cast<char*>("dbus-daemon"), config.data(), const_cast<char*>("--nofork"),
                               nullptr};
    if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    if (pid_ > 0) testing_support::eventually([&] { return fs::exists(dir_ / "bus"); }, 2s);
  }
  ~BareBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool up() const { return pid_ > 0 && fs::exists(dir_ / "bus"); }
  std::string address() const { return "unix:path=" + (dir_ / "bus").string(); }

 private:
  testing_support::TempDir dir_;
  pid_t pid_ = -1;
};

std::optional<std::string> file_entry(const fs::path& file, const std::string& account) {
  auto text = common::read_file(file);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains(account)) return std::nullopt;
  return doc[account].get<std::string>();
}

const char* const kOrigin = "https://fallback-test.example/";

// The child's half: no Secret Service answers here.
TEST(CredentialFile, ChildWithoutSecretService) {
  const char* data = std::getenv("ZORBU_TEST_FALLBACK_FILE");
  if (!data) GTEST_SKIP() << "runs inside CredentialFile.KeptInAFileWhenNoSecretServiceAnswers";
  fs::path file = data;
  std::vector<std::string> warnings;
  credentials::set_fallback_warning([&](const std::string& detail) { warnings.push_back(detail); });
  platform::OsCredentialStore store(file);
  const std::string account = credentials::account_for(kOrigin, 7);

  // Nothing stored yet: the store could not be asked, which is not "no entry".
  auto missing = store.lookup(account);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Couldn't access platform storage: ")) << missing.error();

  ASSERT_TRUE(credentials::save_device_credential(store, kOrigin, 7, {"dev-1", "tok-1"}));
  ASSERT_TRUE(credentials::save_device_credential(store, kOrigin, 7, {"dev-2", "tok-2"}));
  ASSERT_TRUE(credentials::save_device_credential(store, kOrigin, 8, {"dev-8", "tok-8"}));
  EXPECT_EQ(credentials::load_device_credential(store, kOrigin, 7), (DeviceCredential{"dev-2", "tok-2"}));
  EXPECT_EQ(file_entry(file, account), R"({"device_id":"dev-2","device_token":"tok-2"})");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("Secret Service"), std::string::npos) << warnings[0];

  // The unlink of a refused token removes it from the file too.
  credentials::delete_device_credential(store, kOrigin, 8);
  EXPECT_EQ(credentials::load_device_credential(store, kOrigin, 8), std::nullopt);
  EXPECT_EQ(file_entry(file, credentials::account_for(kOrigin, 8)), std::nullopt);
  credentials::set_fallback_warning({});
}

TEST(CredentialFile, KeptInAFileWhenNoSecretServiceAnswers) {
  BareBus bare;
  ASSERT_TRUE(bare.up());
  struct Case { const char* what; std::vector<std::string> set, unset; } cases[] = {
      {"no session bus", {}, {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}},
      {"a bus without the Secret Service", {"DBUS_SESSION_BUS_ADDRESS=" + bare.address()}, {}},
  };
  for (const auto& c : cases) {
    testing_support::TempDir dir;
    std::vector<std::string> set = c.set;
    set.push_back("ZORBU_TEST_FALLBACK_FILE=" + (dir / "data/device-credentials.json").string());
    set.push_back("XDG_RUNTIME_DIR=" + dir.path().string());  // no "bus" socket of the session there
    EXPECT_EQ(run_self("CredentialFile.ChildWithoutSecretService", set, c.unset), 0) << c.what;
    EXPECT_TRUE(fs::exists(dir / "data/device-credentials.json")) << c.what;
  }
}

// Once the Secret Service answers again, the entry moves there.
TEST(CredentialFile, MovesToTheSecretServiceWhenItAnswers) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  testing_support::TempDir dir;
  fs::path file = dir / "data/device-credentials.json";
  ASSERT_EQ(run_self("CredentialFile.ChildWithoutSecretService",
                     {"ZORBU_TEST_FALLBACK_FILE=" + file.string(), "XDG_RUNTIME_DIR=" + dir.path().string()},
                     {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY"}),
            0);
  const std::string account = credentials::account_for(kOrigin, 7);
  platform::SecretServiceStore keyring;
  keyring.remove(account);
  std::vector<std::string> warnings;
  credentials::set_fallback_warning([&](const std::string& detail) { warnings.push_back(detail); });

  platform::OsCredentialStore store(file);
  EXPECT_EQ(credentials::load_device_credential(store, kOrigin, 7), (DeviceCredential{"dev-2", "tok-2"}));
  EXPECT_EQ(keyring.get(account), R"({"device_id":"dev-2","device_token":"tok-2"})");
  EXPECT_EQ(file_entry(file, account), std::nullopt);
  EXPECT_EQ(credentials::load_device_credential(store, kOrigin, 7), (DeviceCredential{"dev-2", "tok-2"}));

  // A save while the service answers goes there, and leaves no copy behind.
  ASSERT_TRUE(credentials::save_device_credential(store, kOrigin, 7, {"dev-3", "tok-3"}));
  EXPECT_EQ(keyring.get(account), R"({"device_id":"dev-3","device_token":"tok-3"})");
  EXPECT_EQ(file_entry(file, account), std::nullopt);
  credentials::delete_device_credential(store, kOrigin, 7);
  EXPECT_EQ(keyring.get(account), std::nullopt);
  EXPECT_TRUE(warnings.empty());
  credentials::set_fallback_warning({});
}

}  // namespace
