#pragma once
// A credential store that lives in memory, for tests that must not touch the
// user's keyring; it can be told to fail.
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace peers {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  std::optional<std::string> get(const std::string& account) override;
  std::expected<void, std::string> set(const std::string& account, const std::string& secret) override;
  void remove(const std::string& account) override;
  std::expected<std::optional<std::string>, std::string> lookup(const std::string& account) override;
  // `error` makes every set fail with that text.
  void fail_set(std::optional<std::string> error);
  // `error` makes every lookup fail with that text (get then finds nothing).
  void fail_lookup(std::optional<std::string> error);

 private:
  std::mutex mu_;
  std::map<std::string, std::string> entries_;
  std::optional<std::string> fail_set_, fail_lookup_;
};

}  // namespace peers
