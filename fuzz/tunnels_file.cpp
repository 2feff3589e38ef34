// The tunnels file reader: anything but an object of ports reads as empty;
// what it reads is written back and read again unchanged.
#include <cstdint>

#include "common/files.hpp"
#include "fuzz_support.hpp"
#include "link/tunnel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto file = fuzz::scratch_dir() / "tunnels.json";
  if (!common::write_file_replacing(file, std::string_view(reinterpret_cast<const char*>(data), size))) std::abort();
  auto ports = tunnel::load_tunnels(file);
  if (!tunnel::save_tunnels(file, ports)) std::abort();
  FUZZ_CHECK(tunnel::load_tunnels(file) == ports);
  return 0;
}
