#include "link/credentials.hpp"

#include "common/json.hpp"
#include "common/paths.hpp"
#include "platform/credential_backend.hpp"

namespace credentials {

std::shared_ptr<CredentialStore> make_os_store() {
  auto dir = paths::data_dir();
  return std::make_shared<platform::OsCredentialStore>(
      dir ? *dir / platform::kCredentialFileName : std::filesystem::path());
}

std::string account_for(std::string_view api_origin, uint64_t user_id) {
  while (!api_origin.empty() && api_origin.back() == '/') api_origin.remove_suffix(1);
  return std::string(api_origin) + "#" + std::to_string(user_id);
}

std::string stored_text(const DeviceCredential& credential) {
  ojson record;
  record["device_id"] = credential.device_id;
  record["device_token"] = credential.device_token;
  return common::dump(record);
}

std::optional<DeviceCredential> parse_stored_text(std::string_view text) {
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("device_id");
  auto token = value.find("device_token");
  if (id == value.end() || token == value.end() || !id->is_string() || !token->is_string())
    return std::nullopt;
  return DeviceCredential{id->get<std::string>(), token->get<std::string>()};
}

std::optional<DeviceCredential> load_device_credential(CredentialStore& store,
                                                       std::string_view api_origin,
                                                       uint64_t user_id) {
  auto text = store.get(account_for(api_origin, user_id));
  if (!text) return std::nullopt;
  return parse_stored_text(*text);
}

std::expected<void, std::string> save_device_credential(CredentialStore& store,
                                                        std::string_view api_origin,
                                                        uint64_t user_id,
                                                        const DeviceCredential& credential) {
  return store.set(account_for(api_origin, user_id), stored_text(credential));
}

void delete_device_credential(CredentialStore& store, std::string_view api_origin,
                              uint64_t user_id) {
  store.remove(account_for(api_origin, user_id));
}

}  // namespace credentials
