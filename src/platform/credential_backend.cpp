#include "platform/credential_backend.hpp"

#include <libsecret/secret.h>

namespace platform {
namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {
      ZORBU_IDENTIFIER ".DeviceCredential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &s;
}

// A bus that cannot be reached is a storage problem; anything the service
// itself refuses is a platform failure.
std::string error_text(const GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
    return "Couldn't access platform storage: " + message;
  return "Platform failure: " + message;
}

}  // namespace

std::optional<std::string> SecretServiceStore::get(const std::string& account) {
  return lookup(account).value_or(std::nullopt);
}

std::expected<std::optional<std::string>, std::string> SecretServiceStore::lookup(
    const std::string& account) {
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return std::nullopt;
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service",
                                              kCredentialService, "account", account.c_str(),
                                              nullptr);
  if (error) {
    std::string text = error_text(error);
    g_clear_error(&error);
    return std::unexpected(text);
  }
  if (!secret) return std::nullopt;
  std::string text = secret;
  secret_password_free(secret);
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
    return std::nullopt;
  return text;
}

std::expected<void, std::string> SecretServiceStore::set(const std::string& account,
                                                         const std::string& secret) {
  // The Secret Service carries attributes and text secrets as UTF-8 strings.
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr))
    return std::unexpected("Value of 'account' is invalid: not valid UTF-8");
  if (secret.find('\0') != std::string::npos ||
      !g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr))
    return std::unexpected("Value of 'secret' is invalid: not valid UTF-8 text");
  std::string label = std::string(kCredentialService) + " " + account;
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
      "service", kCredentialService, "account", account.c_str(), nullptr);
  if (stored) return {};
  std::string text = error_text(error);
  g_clear_error(&error);
  return std::unexpected(text);
}

void SecretServiceStore::remove(const std::string& account) {
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr)) return;
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "service", kCredentialService, "account",
                             account.c_str(), nullptr);
  g_clear_error(&error);
}

}  // namespace platform
