#pragma once
// The device credential: the identity with which the link and every tunnel
// connection authenticate to the platform. One credential is kept per API
// origin and platform user, as compact JSON text in a credential store.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace credentials {

struct DeviceCredential {
  std::string device_id;
  std::string device_token;
  bool operator==(const DeviceCredential&) const = default;
};

// Where secrets live (platform/credential_store.hpp).
using CredentialStore = platform::CredentialStore;

// The system's store (Secret Service, else a file of the data directory); see
// platform/credential_backend.hpp.
std::shared_ptr<CredentialStore> make_os_store();

// Where the system's store says that it keeps credentials in a file.
using platform::set_fallback_warning;
using platform::warn_fallback;

// "https://api.example/" and user 42 give "https://api.example#42": the
// serialised origin without its trailing slashes, '#', the user id.
std::string account_for(std::string_view api_origin, uint64_t user_id);

// {"device_id":…,"device_token":…}, compact, in that order.
std::string stored_text(const DeviceCredential& credential);
// Accepts any JSON object with text members "device_id" and "device_token";
// other members are ignored.
std::optional<DeviceCredential> parse_stored_text(std::string_view text);

std::optional<DeviceCredential> load_device_credential(CredentialStore& store,
                                                       std::string_view api_origin,
                                                       uint64_t user_id);
std::expected<void, std::string> save_device_credential(CredentialStore& store,
                                                        std::string_view api_origin,
                                                        uint64_t user_id,
                                                        const DeviceCredential& credential);
void delete_device_credential(CredentialStore& store, std::string_view api_origin,
                              uint64_t user_id);

}  // namespace credentials
