// The system's credential store below the device credentials: its refusals,
// the items it leaves in the real Secret Service (the test session's unlocked
// keyring), and how the stand-in file and the service share an account.
#include "platform/credential_backend.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing_support::TempDir;

// "(none)", the secret, or "error: ..." for readable comparisons.
std::string shown(const std::expected<std::optional<std::string>, std::string>& found) {
  if (!found) return "error: " + found.error();
  return found->value_or("(none)");
}

TEST(CredentialBackend, UnreachableIsOnlyAServiceThatCouldNotBeAsked) {
  struct Case {
    std::string text;
    bool unreachable;
  } cases[] = {
      {"Couldn't access platform storage: Could not connect: No such file or directory", true},
      {"Couldn't access platform storage: ", true},
      {"Platform failure: Cannot create an item in a locked collection", false},
      {"Value of 'account' is invalid: not valid UTF-8", false},
      {"couldn't access platform storage: lower case", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::unreachable(c.text), c.unreachable) << c.text;
}

// Checked before the service is asked, so no bus is needed.
TEST(CredentialBackend, TextsTheServiceCannotCarryAreRefused) {
  platform::SecretServiceStore store;
  struct Case {
    const char* what;
    std::string account, secret, error;
  } cases[] = {
      {"account not UTF-8", "acct\xff", "s", "Value of 'account' is invalid: not valid UTF-8"},
      {"secret not UTF-8", "acct", "s\xc3", "Value of 'secret' is invalid: not valid UTF-8 text"},
      {"secret with a NUL byte", "acct", "a\0b"s, "Value of 'secret' is invalid: not valid UTF-8 text"},
  };
  for (const auto& c : cases) {
    auto stored = store.set(c.account, c.secret);
    ASSERT_FALSE(stored) << c.what;
    EXPECT_EQ(stored.error(), c.error) << c.what;
  }
  // An account that cannot be one has no entry, and nothing to remove.
  EXPECT_EQ(shown(store.lookup("acct\xff")), "(none)");
  EXPECT_EQ(store.get("acct\xff"), std::nullopt);
  store.remove("acct\xff");
}

// ---------------------------------------------------------------------------
// Against the Secret Service.

class CredentialBackendService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
  }
  void TearDown() override {
    for (const auto& a : {account, other}) keyring.remove(a);
  }

  // What the file holds for `a`.
  std::optional<std::string> in_file(const std::string& a) {
    auto text = common::read_file(file);
    if (!text) return std::nullopt;
    json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains(a)) return std::nullopt;
    return doc[a].get<std::string>();
  }
  // A file as the store leaves it while the service is away.
  void put_file(const json& doc) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(common::write_file_replacing(file, doc.dump(), 0600));
  }

  const std::string account = "https://backend-" + std::to_string(::getpid()) + ".example#1";
  const std::string other = "https://backend-" + std::to_string(::getpid()) + ".example#2";
  platform::SecretServiceStore keyring;
  TempDir dir;
  const fs::path file = dir / "data" / platform::kCredentialFileName;
};

// Any program that asks the service by the two attributes finds the item.
TEST_F(CredentialBackendService, ItemsCarryTheServiceAndTheAccount) {
  ASSERT_TRUE(keyring.set(account, "s3cret é"));
  static const SecretSchema by_attributes = {
      "org.example.AnyReader",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  auto lookup = [&](const char* service) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&by_attributes, nullptr, &error, "service", service, "account",
                                                account.c_str(), nullptr);
    std::optional<std::string> out;
    if (secret) out = secret;
    secret_password_free(secret);
    g_clear_error(&error);
    return out;
  };
  EXPECT_EQ(lookup("zorbu-desktop"), "s3cret é");
  EXPECT_EQ(lookup("another-service"), std::nullopt);

  // Stored again: still one item, with the new secret.
  ASSERT_TRUE(keyring.set(account, "second"));
  EXPECT_EQ(lookup("zorbu-desktop"), "second");
  keyring.remove(account);
  EXPECT_EQ(lookup("zorbu-desktop"), std::nullopt);
  EXPECT_EQ(shown(keyring.lookup(account)), "(none)");
}

// An entry left in the file was written while the service was away, so it is
// newer than the service's: it wins and moves; the file keeps the rest.
TEST_F(CredentialBackendService, FileEntryWinsOverTheServicesAndMovesThere) {
  ASSERT_TRUE(keyring.set(account, "older"));
  put_file({{account, "newer"}, {other, "kept"}});
  platform::OsCredentialStore store(file);
  EXPECT_EQ(shown(store.lookup(account)), "newer");
  EXPECT_EQ(keyring.get(account), "newer");
  EXPECT_EQ(in_file(account), std::nullopt);
  EXPECT_EQ(in_file(other), "kept");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// While the service answers, a save or a removal leaves no copy of that
// account in the file, and no other account's entry is touched.
TEST_F(CredentialBackendService, SaveAndRemoveClearTheFilesCopyOfThatAccountOnly) {
  put_file({{account, "stale"}, {other, "kept"}});
  platform::OsCredentialStore store(file);
  ASSERT_TRUE(store.set(account, "fresh"));
  EXPECT_EQ(keyring.get(account), "fresh");
  EXPECT_EQ(in_file(account), std::nullopt);
  EXPECT_EQ(in_file(other), "kept");

  put_file({{account, "stale"}, {other, "kept"}});
  store.remove(account);
  EXPECT_EQ(keyring.get(account), std::nullopt);
  EXPECT_EQ(in_file(account), std::nullopt);
  EXPECT_EQ(in_file(other), "kept");
  EXPECT_EQ(shown(store.lookup(account)), "(none)");
}

// A file that is not a JSON object holds nothing usable: the service's entry
// is the answer, and the file is left as it is.
TEST_F(CredentialBackendService, AnUnreadableFileIsNoEntry) {
  ASSERT_TRUE(keyring.set(account, "from the service"));
  for (const std::string text : {"not json", "[\"a\"]", R"({"x":)", ""}) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(common::write_file_replacing(file, text, 0600));
    platform::OsCredentialStore store(file);
    EXPECT_EQ(shown(store.lookup(account)), "from the service") << text;
    EXPECT_EQ(common::read_file(file).value_or("(gone)"), text);
  }
}

// Without a file the service alone is asked; nothing is written anywhere.
TEST_F(CredentialBackendService, WithoutAFileTheServiceAlone) {
  platform::OsCredentialStore store("");
  ASSERT_TRUE(store.set(account, "alone"));
  EXPECT_EQ(keyring.get(account), "alone");
  EXPECT_EQ(shown(store.lookup(account)), "alone");
  store.remove(account);
  EXPECT_EQ(store.get(account), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "data"));
}

// ---------------------------------------------------------------------------
// Without a Secret Service, in a fresh process of this binary (the bus
// connection is a process-wide singleton), given ZORBU_TEST_NO_SERVICE_DIR.

TEST(CredentialBackendAway, ChildWithoutAService) {
  const char* dir_text = std::getenv("ZORBU_TEST_NO_SERVICE_DIR");
  if (!dir_text) GTEST_SKIP() << "runs inside CredentialBackendAway.FileIsRewrittenWholeAndPrivate";
  const fs::path file = fs::path(dir_text) / platform::kCredentialFileName;

  // No file to stand in: the service's error and why there is no file.
  platform::OsCredentialStore alone("");
  auto refused = alone.set("acct", "s");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("Couldn't access platform storage: ")) << refused.error();
  EXPECT_TRUE(refused.error().ends_with("; no data directory")) << refused.error();

  // A folder where the file belongs: the service's error and the file's.
  const fs::path walled = fs::path(dir_text) / "walled.json";
  fs::create_directories(walled / "inside");
  auto unwritten = platform::OsCredentialStore(walled).set("acct", "s");
  ASSERT_FALSE(unwritten);
  EXPECT_TRUE(unwritten.error().starts_with("Couldn't access platform storage: ")) << unwritten.error();
  EXPECT_TRUE(unwritten.error().ends_with("; " + walled.string() + ": " + common::os_error_text(EISDIR)))
      << unwritten.error();

  // A file of no use and a temporary anyone may read, both from a crash.
  ASSERT_TRUE(common::write_file_replacing(file, "garbage", 0600));
  ASSERT_TRUE(common::write_file_replacing(fs::path(file) += ".tmp", "leftover", 0666));
  ASSERT_EQ(::chmod((fs::path(file) += ".tmp").c_str(), 0666), 0);
  platform::OsCredentialStore store(file);
  ASSERT_TRUE(store.set("acct", "s"));
  EXPECT_EQ(common::read_file(file).value_or(""), R"({"acct":"s"})");
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(shown(store.lookup("acct")), "s");
}

TEST(CredentialBackendAway, FileIsRewrittenWholeAndPrivate) {
  TempDir dir;
  const std::string self = fs::read_symlink("/proc/self/exe");
  auto ran = testing_support::run_shell(
      "env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR=" + testing_support::shell_quoted(dir.path()) +
      " ZORBU_TEST_NO_SERVICE_DIR=" + testing_support::shell_quoted(dir.path()) + " " +
      testing_support::shell_quoted(self) + " --gtest_filter=CredentialBackendAway.ChildWithoutAService 2>&1");
  EXPECT_EQ(ran.status, 0) << ran.out;
  EXPECT_NE(ran.out.find("[  PASSED  ] 1 test"), std::string::npos) << ran.out;
}

}  // namespace
