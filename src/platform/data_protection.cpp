#include "platform/data_protection.hpp"

#include <sodium.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "common/error.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/credential_backend.hpp"

namespace data_protection {
namespace {

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

template <class Key>
std::optional<Key> key_from_bytes(std::string_view bytes) {
  Key key{};
  if (bytes.size() != key.size()) return std::nullopt;
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

std::mutex& default_mu() {
  static std::mutex mu;
  return mu;
}
std::shared_ptr<Protector>& default_slot() {
  static std::shared_ptr<Protector> slot;
  return slot;
}

}  // namespace

Protector::Protector(std::shared_ptr<platform::CredentialStore> store, std::filesystem::path key_file)
    : store_(std::move(store)), key_file_(std::move(key_file)) {
  ensure_sodium();
}

std::expected<std::optional<Protector::Key>, std::string> Protector::store_key() {
  if (store_key_ || !store_) return store_key_;
  auto text = store_->lookup(kKeyAccount);
  if (!text) return std::unexpected(text.error());
  if (*text)
    if (auto bytes = common::base64_decode(**text)) store_key_ = key_from_bytes<Key>(*bytes);
  return store_key_;
}

std::optional<Protector::Key> Protector::file_key() {
  if (file_key_ || key_file_.empty()) return file_key_;
  if (auto bytes = common::read_file(key_file_)) file_key_ = key_from_bytes<Key>(*bytes);
  return file_key_;
}

std::expected<Protector::Key, std::string> Protector::sealing_key() {
  std::lock_guard lock(mu_);
  auto stored = store_key();
  if (stored && *stored) return **stored;
  if (auto key = file_key()) return *key;
  Key fresh{};
  crypto_secretbox_keygen(fresh.data());
  const std::string_view bytes(reinterpret_cast<const char*>(fresh.data()), fresh.size());
  std::string why = stored ? "no key store" : stored.error();
  // A store that could not be asked may still hold the key that sealed the
  // saved tokens: replacing it would lose them.
  if (store_ && stored) {
    auto saved = store_->set(kKeyAccount, common::base64_encode(bytes));
    if (saved) return *(store_key_ = fresh);
    why = saved.error();
  }
  if (!key_file_.empty()) {
    // The Secret Service cannot hold it (no session bus, no keyring): a
    // file only this user can read.
    std::error_code ec;
    std::filesystem::create_directories(key_file_.parent_path(), ec);
    std::filesystem::path temp = key_file_;
    temp += ".tmp";
    auto written = common::write_file_replacing(key_file_, bytes, temp, 0600);
    if (written) return *(file_key_ = fresh);
    why += "; " + key_file_.string() + ": " + written.error().text();
  }
  return std::unexpected("no key to protect data with: " + why);
}

std::expected<std::string, std::string> Protector::protect(std::string_view plain) {
  auto key = sealing_key();
  if (!key) return std::unexpected(key.error());
  std::string sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  randombytes_buf(out, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out, key->data());
  return sealed;
}

std::optional<std::string> Protector::unprotect(std::string_view sealed) {
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const std::size_t box = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box - crypto_secretbox_MACBYTES, '\0');
  std::optional<Key> keys[2];
  {
    std::lock_guard lock(mu_);
    keys[0] = store_key().value_or(std::nullopt);
    keys[1] = file_key();
  }
  for (const auto& key : keys) {
    if (key && crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          in + crypto_secretbox_NONCEBYTES, box, in, key->data()) == 0)
      return plain;
  }
  return std::nullopt;
}

std::shared_ptr<Protector> default_protector() {
  std::lock_guard lock(default_mu());
  auto& slot = default_slot();
  if (!slot) {
    auto dir = paths::data_dir();
    // The system's store, as credentials::make_os_store builds it.
    auto store = std::make_shared<platform::OsCredentialStore>(dir ? *dir / platform::kCredentialFileName
                                                                   : std::filesystem::path());
    slot = std::make_shared<Protector>(std::move(store), dir ? *dir / kKeyFileName : std::filesystem::path());
  }
  return slot;
}

void set_default_protector(std::shared_ptr<Protector> protector) {
  std::lock_guard lock(default_mu());
  default_slot() = std::move(protector);
}

}  // namespace data_protection
