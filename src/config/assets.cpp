#include "config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "config/embedded_data.hpp"

namespace assets {

std::string_view mime_type(std::string_view path) {
  struct Type {
    std::string_view ext, mime;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"}, {".css", "text/css"},  {".js", "text/javascript"},
      {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
      {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
  };
  for (const auto& t : kTypes)
    if (path.ends_with(t.ext)) return t.mime;
  return "application/octet-stream";
}

std::optional<std::string> decompress(std::span<const unsigned char> stream) {
  constexpr size_t kPiece = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  unsigned char piece[kPiece];
  size_t fed = 0;
  for (;;) {
    size_t chunk = std::min(kPiece, stream.size() - fed);
    const uint8_t* next_in = stream.data() + fed;
    size_t avail_in = chunk;
    BrotliDecoderResult result;
    do {
      uint8_t* next_out = piece;
      size_t avail_out = kPiece;
      result = BrotliDecoderDecompressStream(decoder.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
      out.append(reinterpret_cast<const char*>(piece), kPiece - avail_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    fed += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    if (fed >= stream.size()) return std::nullopt;  // input ran out before the stream ended
  }
}

EmbeddedAssets::EmbeddedAssets(std::vector<File> files, std::vector<CspHash> page_independent,
                               std::vector<PageHashes> pages)
    : files_(std::move(files)), page_independent_(std::move(page_independent)), pages_(std::move(pages)) {}

EmbeddedAssets EmbeddedAssets::builtin() {
  std::vector<File> files;
  for (size_t i = 0; i < embedded_data::kFileCount; ++i)
    files.push_back({embedded_data::kFiles[i].path, embedded_data::kFiles[i].body});
  return EmbeddedAssets(std::move(files), {{HashKind::Script, embedded_data::kScriptHash}},
                        {{"/index.html", {}}});
}

std::optional<Asset> EmbeddedAssets::get(std::string_view path) const {
  auto it = std::find_if(files_.begin(), files_.end(), [&](const File& f) { return f.path == path; });
  if (it == files_.end()) return std::nullopt;
  auto plain = decompress(it->body);
  if (!plain) return std::nullopt;
  return Asset{std::move(*plain), mime_type(path)};
}

std::vector<CspHash> EmbeddedAssets::csp_hashes(std::string_view page) const {
  std::vector<CspHash> out = page_independent_;
  for (const auto& p : pages_)
    if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
  return out;
}

}  // namespace assets
