// `tail_lines` (read backwards in chunks) against a plain reading of the
// whole file, and its filter. Inputs are repeated up to past the chunk size
// so that lines and UTF-8 sequences straddle chunk borders.
#include <cstdint>
#include <vector>

#include "common/files.hpp"
#include "common/text.hpp"
#include "fuzz_support.hpp"
#include "jobs/job_files.hpp"

namespace {

std::vector<std::string> all_lines(const std::string& bytes) {
  const std::string text = common::lossy_utf8(bytes);
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t stop = end > start && text[end - 1] == '\r' ? end - 1 : end;
    lines.push_back(text.substr(start, stop - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::uint64_t n = in.byte();
  const std::uint8_t repeat = in.byte();
  std::string needle(in.field());
  std::string_view unit = in.rest();
  std::string bytes;
  if (repeat & 0x80 && !unit.empty()) {
    // One long first part, then the unit: borders fall anywhere in it.
    bytes.assign(65536 - (repeat & 0x7F), 'x');
    while (bytes.size() < 65536 + 2 * unit.size()) bytes += unit;
  } else {
    bytes = unit;
  }
  const auto file = fuzz::scratch_dir() / "log.txt";
  if (!common::write_file_replacing(file, bytes)) std::abort();

  auto tail = jobs::tail_lines(file, n);
  auto whole = all_lines(bytes);
  if (whole.size() > n) whole.erase(whole.begin(), whole.end() - static_cast<std::ptrdiff_t>(n));
  FUZZ_CHECK(tail == whole);

  const std::string lowered = jobs::lower(needle);
  for (const auto& line : jobs::filter_lines(tail, lowered)) FUZZ_CHECK(jobs::lower(line).find(lowered) != std::string::npos);
  return 0;
}
