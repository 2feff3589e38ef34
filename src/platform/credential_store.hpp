#pragma once
// Where secrets live: the interface the system's store (credential_backend.hpp)
// and the in-memory store of tests implement.
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace platform {

// get never fails (an unreadable entry is none); remove ignores every
// failure, a missing entry included; set returns the store's error text.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> get(const std::string& account) = 0;
  virtual std::expected<void, std::string> set(const std::string& account,
                                               const std::string& secret) = 0;
  virtual void remove(const std::string& account) = 0;
  // As get, but a store that could not be asked is an error rather than "no
  // entry": a caller about to replace the entry must not mistake one for the other.
  virtual std::expected<std::optional<std::string>, std::string> lookup(const std::string& account) {
    return get(account);
  }
};

// Where the system's store says, once per store, that it keeps credentials in
// a file because no Secret Service answered (a "warn" activity entry).
// Empty: nowhere.
void set_fallback_warning(std::function<void(const std::string& detail)> sink);
void warn_fallback(const std::string& detail);

}  // namespace platform
