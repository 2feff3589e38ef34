// The Minisign readers: a public-key file and a signature file (both as
// base64, as the program gets them), checked against data and a version.
#include <cstdint>

#include "app/update.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::string_view signature = in.field();
  std::string_view pubkey = in.field();
  std::string_view version = in.field();
  std::string_view signed_data = in.rest();
  auto r = update::verify_signature(signed_data, signature, pubkey, version);
  if (!r) FUZZ_CHECK(!r.error().empty());
  return 0;
}
