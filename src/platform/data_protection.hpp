#pragma once
// Data protection for secrets kept in files of our own (the callback tokens
// of "services.json"): libsodium's secretbox under a key of this user. The
// key lives in the Secret Service; where that cannot hold it, in a key file
// of the data directory (mode 0600). Sealed bytes are the 24-byte nonce
// followed by the box.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/credential_store.hpp"

namespace data_protection {

// The Secret Service item's account (service "zorbu-desktop") and the key
// file's name in the data directory.
inline constexpr const char* kKeyAccount = "data-protection-key";
inline constexpr const char* kKeyFileName = "data-protection.key";

class Protector {
 public:
  // `store` null: no Secret Service; `key_file` empty: no fallback file.
  Protector(std::shared_ptr<platform::CredentialStore> store, std::filesystem::path key_file);

  // Seals `plain`; fails only when no key can be found or made.
  std::expected<std::string, std::string> protect(std::string_view plain);
  // The plain bytes, or none when no key of this user opens them.
  std::optional<std::string> unprotect(std::string_view sealed);

 private:
  using Key = std::array<unsigned char, 32>;
  std::expected<std::optional<Key>, std::string> store_key();  // under mu_; error: store not reachable
  std::optional<Key> file_key();   // under mu_
  std::expected<Key, std::string> sealing_key();

  std::shared_ptr<platform::CredentialStore> store_;
  std::filesystem::path key_file_;
  std::mutex mu_;
  std::optional<Key> store_key_, file_key_;  // cached once found
};

// The program's protector: the Secret Service and the key file in the data
// directory, made on first use.
std::shared_ptr<Protector> default_protector();
// Replaces it (tests); null goes back to the program's own.
void set_default_protector(std::shared_ptr<Protector> protector);

}  // namespace data_protection
