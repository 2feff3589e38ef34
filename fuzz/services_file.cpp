// The services file reader: records from any text, or the reader's error;
// what it reads is written back and read again unchanged.
#include <cstdint>

#include "fuzz_support.hpp"
#include "jobs/services.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = jobs::parse_services(text);
  if (!list) {
    FUZZ_CHECK(!list.error().empty());
    return 0;
  }
  const std::string written = jobs::services_text(*list);
  auto again = jobs::parse_services(written);
  FUZZ_CHECK(again);
  FUZZ_CHECK(*again == *list);
  return 0;
}
