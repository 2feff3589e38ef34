#include <sodium.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "app/update.hpp"
#include "app/update_internal.hpp"
#include "common/text.hpp"

// Minisign: a public-key file of two lines (comment, "Ed" + key id + key) and
// a signature file of four (comment, algorithm + key id + signature, trusted
// comment, signature of signature and trusted comment together).

namespace update {

using common::split_lines;
using detail::strip_v;

namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

using KeyId = std::array<unsigned char, 8>;
using SignatureBytes = std::array<unsigned char, crypto_sign_BYTES>;

void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string bin(text.size(), '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bin.data()), bin.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  bin.resize(len);
  return bin;
}

struct PublicKey {
  KeyId id;
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
    return std::unexpected(std::string(kInvalidEncoding));
  auto bin = base64_decode(lines[1]);
  if (!bin || bin->size() != 42) return std::unexpected(std::string(kInvalidEncoding));
  if (bin->compare(0, 2, "Ed") != 0) return std::unexpected("Unexpected signature algorithm");
  PublicKey pk;
  std::memcpy(pk.id.data(), bin->data() + 2, pk.id.size());
  std::memcpy(pk.key.data(), bin->data() + 10, pk.key.size());
  return pk;
}

struct Signature {
  bool prehashed;          // "ED": the data's BLAKE2b-512 digest was signed
  KeyId key_id;
  SignatureBytes of_data;
  std::string trusted;     // the trusted comment's text
  SignatureBytes of_comment;  // over `of_data` followed by `trusted`
};

std::expected<Signature, std::string> parse_signature(std::string_view file) {
  auto lines = split_lines(file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(std::string(kInvalidEncoding));
  auto sig = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(std::string(kInvalidEncoding));
  Signature s;
  if (sig->compare(0, 2, "ED") == 0) s.prehashed = true;
  else if (sig->compare(0, 2, "Ed") == 0) s.prehashed = false;
  else return std::unexpected("Unexpected signature algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, s.key_id.size());
  std::memcpy(s.of_data.data(), sig->data() + 10, s.of_data.size());
  s.trusted = lines[2].substr(kTrusted.size());
  std::memcpy(s.of_comment.data(), global->data(), s.of_comment.size());
  return s;
}

bool data_signature_holds(std::string_view data, const Signature& sig, const PublicKey& pk) {
  auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!sig.prehashed)
    return crypto_sign_verify_detached(sig.of_data.data(), bytes, data.size(), pk.key.data()) == 0;
  unsigned char hash[crypto_generichash_BYTES_MAX];
  crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
  return crypto_sign_verify_detached(sig.of_data.data(), hash, sizeof hash, pk.key.data()) == 0;
}

bool comment_signature_holds(const Signature& sig, const PublicKey& pk) {
  std::string signed_text(reinterpret_cast<const char*>(sig.of_data.data()), sig.of_data.size());
  signed_text += sig.trusted;
  return crypto_sign_verify_detached(sig.of_comment.data(),
                                     reinterpret_cast<const unsigned char*>(signed_text.data()),
                                     signed_text.size(), pk.key.data()) == 0;
}

// The value of the first tab-separated "version:" field.
std::optional<std::string_view> signed_version(std::string_view trusted) {
  for (std::string_view rest = trusted;;) {
    size_t tab = rest.find('\t');
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) return field.substr(8);
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

std::expected<void, std::string> check_signed_version(std::string_view trusted, std::string_view version) {
  auto signed_for = signed_version(trusted);
  if (!signed_for)
    return std::unexpected(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  if (strip_v(*signed_for) != strip_v(version))
    return std::unexpected("The update was signed for version " + std::string(*signed_for) +
                           " but the update endpoint announced version " + std::string(version) +
                           ". The endpoint response may have been tampered with to force "
                           "installing a different release.");
  return {};
}

}  // namespace

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature,
                                                  std::string_view pubkey, std::string_view version) {
  ensure_sodium();
  auto sig_file = base64_decode(signature);
  if (!sig_file)
    return std::unexpected(
        "The update signature cannot be decoded as base64; it must be the content of the "
        "signature file");
  auto key_file = base64_decode(pubkey);
  if (!key_file)
    return std::unexpected(
        "The public key cannot be decoded as base64; it must be the content of the public-key "
        "file");
  auto pk = parse_public_key(*key_file);
  if (!pk) return std::unexpected(pk.error());
  auto sig = parse_signature(*sig_file);
  if (!sig) return std::unexpected(sig.error());
  if (sig->key_id != pk->id)
    return std::unexpected("The signature was created with a different key than the one provided");
  if (!data_signature_holds(data, *sig, *pk) || !comment_signature_holds(*sig, *pk))
    return std::unexpected("The signature verification failed");
  return check_signed_version(sig->trusted, version);
}

}  // namespace update
