#pragma once
// The credential store on Linux: the Secret Service (through libsecret), one
// item per account with the attributes service "zorbu-desktop" and account,
// in the default collection (the user's login keyring). Where no Secret
// Service answers, a file of the data directory stands in for it.
#include <atomic>
#include <filesystem>
#include <mutex>

#include "common/error.hpp"
#include "platform/credential_store.hpp"

namespace platform {

inline constexpr const char* kCredentialService = "zorbu-desktop";
// The stand-in file's name in the data directory.
inline constexpr const char* kCredentialFileName = "device-credentials.json";

class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& account) override;
  std::expected<void, std::string> set(const std::string& account,
                                       const std::string& secret) override;
  void remove(const std::string& account) override;
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& account) override;
};

// True for the error texts of a Secret Service that could not be reached (no
// bus, no service on it), as opposed to one that answered with a refusal.
bool unreachable(const std::string& error_text);

// The Secret Service, and, while it cannot be reached, a JSON file (account →
// secret, mode 0600, replaced whole through "<file>.tmp"). Whenever the
// service answers again, an entry of the file moves into it.
class OsCredentialStore : public CredentialStore {
 public:
  // `file` empty: the Secret Service alone.
  explicit OsCredentialStore(std::filesystem::path file);
  std::optional<std::string> get(const std::string& account) override;
  std::expected<void, std::string> set(const std::string& account,
                                       const std::string& secret) override;
  void remove(const std::string& account) override;
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& account) override;

 private:
  std::optional<std::string> file_get(const std::string& account);  // under mu_
  // Under mu_, with a file given.
  common::SysResult<void> file_put(const std::string& account, const std::optional<std::string>& secret);
  void warn_once();

  SecretServiceStore keyring_;
  std::filesystem::path file_;
  std::mutex mu_;
  std::atomic<bool> warned_{false};
};

}  // namespace platform
