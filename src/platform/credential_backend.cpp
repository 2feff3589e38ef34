#include "platform/credential_backend.hpp"

#include <libsecret/secret.h>
#include <unistd.h>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"

namespace platform {

namespace {
std::mutex& warning_mu() {
  static std::mutex mu;
  return mu;
}
std::function<void(const std::string&)>& warning_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}
}  // namespace

void set_fallback_warning(std::function<void(const std::string& detail)> sink) {
  std::lock_guard lock(warning_mu());
  warning_sink() = std::move(sink);
}

void warn_fallback(const std::string& detail) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(warning_mu());
    sink = warning_sink();
  }
  if (sink) sink(detail);
}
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
constexpr std::string_view kUnreachable = "Couldn't access platform storage: ";

std::string error_text(const GError* error) {
  std::string message = error && error->message ? error->message : "unknown error";
  if (error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR))
    return std::string(kUnreachable) + message;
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

bool unreachable(const std::string& error_text) { return error_text.starts_with(kUnreachable); }

OsCredentialStore::OsCredentialStore(std::filesystem::path file) : file_(std::move(file)) {}

std::optional<std::string> OsCredentialStore::get(const std::string& account) {
  return lookup(account).value_or(std::nullopt);
}

std::expected<std::optional<std::string>, std::string> OsCredentialStore::lookup(
    const std::string& account) {
  auto found = keyring_.lookup(account);
  std::lock_guard lock(mu_);
  auto kept = file_get(account);
  if (!kept) return found;
  if (!found) {
    // A refusal of an answering service is not what the file stands in for.
    if (!unreachable(found.error())) return found;
    warn_once();
    return kept;
  }
  // The file's entry was written while the service was away, so it is the
  // newer one; it moves once the service has taken it.
  if (keyring_.set(account, *kept)) (void)file_put(account, std::nullopt);
  return kept;
}

std::expected<void, std::string> OsCredentialStore::set(const std::string& account,
                                                        const std::string& secret) {
  auto stored = keyring_.set(account, secret);
  std::lock_guard lock(mu_);
  if (stored) {
    if (file_get(account)) (void)file_put(account, std::nullopt);
    return {};
  }
  if (!unreachable(stored.error())) return stored;
  if (file_.empty()) return std::unexpected(stored.error() + "; no data directory");
  auto written = file_put(account, secret);
  if (!written) return std::unexpected(stored.error() + "; " + file_.string() + ": " + written.error().text());
  warn_once();
  return {};
}

void OsCredentialStore::remove(const std::string& account) {
  keyring_.remove(account);
  std::lock_guard lock(mu_);
  if (file_get(account)) (void)file_put(account, std::nullopt);
}

std::optional<std::string> OsCredentialStore::file_get(const std::string& account) {
  if (file_.empty()) return std::nullopt;
  auto text = common::read_file(file_);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find(account);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

common::SysResult<void> OsCredentialStore::file_put(const std::string& account,
                                                    const std::optional<std::string>& secret) {
  json doc = json::object();
  if (auto text = common::read_file(file_)) {
    doc = json::parse(*text, nullptr, false);
    if (!doc.is_object()) doc = json::object();  // unreadable: nothing in it can be used
  }
  if (secret) doc[account] = *secret;
  else doc.erase(account);
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  std::filesystem::path temp = file_;
  temp += ".tmp";
  // A temporary left by a crash keeps its mode when opened again; start afresh.
  ::unlink(temp.c_str());
  return common::write_file_replacing(file_, common::dump(doc), temp, 0600);
}

void OsCredentialStore::warn_once() {
  if (warned_.exchange(true)) return;
  warn_fallback("没有 Secret Service 应答, 设备凭据存放在文件 " + file_.string() +
                             " 中 (仅本用户可读)");
}

}  // namespace platform
