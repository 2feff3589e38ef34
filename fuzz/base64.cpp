// base64: the strict decoder against the encoder.
#include "common/base64.hpp"

#include <cstdint>

#include "fuzz_support.hpp"
#include "ops/fsops.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // Every text the strict decoder takes is the one canonical encoding.
  if (auto decoded = fsops::base64_decode(bytes)) {
    FUZZ_CHECK(common::base64_encode(*decoded) == bytes);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }
  // And every encoding decodes back.
  auto back = fsops::base64_decode(common::base64_encode(bytes));
  FUZZ_CHECK(back && *back == bytes);
  return 0;
}
