#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include "credentials.hpp"
#include "platform/credential_backend.hpp"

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
  credentials::MemoryCredentialStore store;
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
  credentials::MemoryCredentialStore store;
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

}  // namespace
