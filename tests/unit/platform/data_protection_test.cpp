#include "platform/data_protection.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/files.hpp"
#include "link/credentials.hpp"
#include "peers/memory_credential_store.hpp"
#include "peers/support.hpp"
#include "platform/credential_backend.hpp"

namespace {

namespace fs = std::filesystem;
using data_protection::Protector;
using testing_support::TempDir;

// The user's real keyring (the test session's unlocked gnome-keyring).
TEST(DataProtection, KeyLivesInTheSecretServiceAndOutlivesTheProtector) {
  auto store = credentials::make_os_store();
  std::string sealed;
  {
    Protector p(store, "");
    auto s = p.protect("tok\xe4\xb8\xad");
    ASSERT_TRUE(s) << s.error();
    sealed = *s;
    EXPECT_EQ(sealed.find("tok"), std::string::npos);
    EXPECT_NE(*p.protect("tok\xe4\xb8\xad"), sealed) << "a fresh nonce each time";
  }
  ASSERT_TRUE(store->get(data_protection::kKeyAccount)) << "the key is an item of the Secret Service";
  Protector again(credentials::make_os_store(), "");
  EXPECT_EQ(again.unprotect(sealed), "tok\xe4\xb8\xad");

  // Tampered bytes, short input and another user's key open nothing.
  std::string tampered = sealed;
  tampered.back() ^= 1;
  EXPECT_EQ(again.unprotect(tampered), std::nullopt);
  EXPECT_EQ(again.unprotect("short"), std::nullopt);
  Protector other(std::make_shared<peers::MemoryCredentialStore>(), "");
  EXPECT_EQ(other.unprotect(sealed), std::nullopt);
}

TEST(DataProtection, KeyFileWhenTheStoreRefusesAndBothKeysOpen) {
  TempDir tmp;
  const fs::path key_file = tmp / "data" / data_protection::kKeyFileName;
  auto store = std::make_shared<peers::MemoryCredentialStore>();
  store->fail_set("Couldn't access platform storage");

  // A temporary left over from an earlier attempt, readable by everyone.
  fs::create_directories(key_file.parent_path());
  ASSERT_TRUE(common::write_file_replacing(fs::path(key_file) += ".tmp", "stale", 0666));
  ASSERT_EQ(::chmod((fs::path(key_file) += ".tmp").c_str(), 0666), 0);

  Protector first(store, key_file);
  auto by_file = first.protect("a");
  ASSERT_TRUE(by_file) << by_file.error();
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  EXPECT_FALSE(store->get(data_protection::kKeyAccount));

  // Once the store takes keys, the file's key still opens what it sealed.
  store->fail_set(std::nullopt);
  Protector later(store, key_file);
  EXPECT_EQ(later.unprotect(*by_file), "a");

  // Neither a store nor a writable key file: an error, never the clear text.
  store->fail_set("no bus");
  ASSERT_TRUE(common::write_file_replacing(tmp / "file", "x"));
  Protector none(store, tmp / "file" / "key");
  auto failed = none.protect("a");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("no bus"), std::string::npos) << failed.error();
}

TEST(DataProtection, AStoreThatCannotBeAskedKeepsItsKey) {
  TempDir tmp;
  auto store = std::make_shared<peers::MemoryCredentialStore>();
  auto sealed = Protector(store, tmp / "key").protect("a");
  ASSERT_TRUE(sealed) << sealed.error();
  const auto key = store->get(data_protection::kKeyAccount);
  ASSERT_TRUE(key);

  store->fail_lookup("Timeout was reached");
  auto by_file = Protector(store, tmp / "key").protect("b");
  ASSERT_TRUE(by_file) << by_file.error();
  store->fail_lookup(std::nullopt);
  EXPECT_EQ(store->get(data_protection::kKeyAccount), key) << "the stored key was replaced";
  Protector later(store, tmp / "key");
  EXPECT_EQ(later.unprotect(*sealed), "a");
  EXPECT_EQ(later.unprotect(*by_file), "b");
}

}  // namespace
