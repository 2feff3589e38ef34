#pragma once
// The credential store on Linux: the Secret Service (through libsecret), one
// item per account with the attributes service "zorbu-desktop" and account,
// in the default collection (the user's login keyring).
#include "credentials.hpp"

namespace platform {

inline constexpr const char* kCredentialService = "zorbu-desktop";

class SecretServiceStore : public credentials::CredentialStore {
 public:
  std::optional<std::string> get(const std::string& account) override;
  std::expected<void, std::string> set(const std::string& account,
                                       const std::string& secret) override;
  void remove(const std::string& account) override;
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& account) override;
};

}  // namespace platform
