#include "peers/memory_credential_store.hpp"

namespace peers {

std::optional<std::string> MemoryCredentialStore::get(const std::string& account) {
  return lookup(account).value_or(std::nullopt);
}

std::expected<std::optional<std::string>, std::string> MemoryCredentialStore::lookup(const std::string& account) {
  std::lock_guard lock(mu_);
  if (fail_lookup_) return std::unexpected(*fail_lookup_);
  auto it = entries_.find(account);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::expected<void, std::string> MemoryCredentialStore::set(const std::string& account, const std::string& secret) {
  std::lock_guard lock(mu_);
  if (fail_set_) return std::unexpected(*fail_set_);
  entries_[account] = secret;
  return {};
}

void MemoryCredentialStore::remove(const std::string& account) {
  std::lock_guard lock(mu_);
  entries_.erase(account);
}

void MemoryCredentialStore::fail_set(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_set_ = std::move(error);
}

void MemoryCredentialStore::fail_lookup(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  fail_lookup_ = std::move(error);
}

}  // namespace peers
