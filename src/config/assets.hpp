#pragma once
// The offline page's files, compiled in Brotli-compressed and unpacked on each
// request. The shell serves them under its app scheme: a path is looked up
// whole ("/index.html"), and an HTML page is sent with the security policy of
// context::page_csp(), which allows the page script by its hash.
//
// The offline page expects two things of the shell's page script: a global
// `window.__ZORBU_INTERNALS__.invoke(command, args, options)` returning a promise,
// and drag handling for elements with the attribute `data-zorbu-drag-region`
// (press starts "start_dragging", double press "internal_toggle_maximize").
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace assets {

enum class HashKind { Script, Style };

struct CspHash {
  HashKind kind;
  std::string_view source;  // "'sha256-…'"
};

struct File {
  std::string_view path;                // begins with "/"
  std::span<const unsigned char> body;  // one complete Brotli stream
};

struct PageHashes {
  std::string_view page;
  std::vector<CspHash> hashes;
};

struct Asset {
  std::string bytes;           // the plain file
  std::string_view mime_type;  // "text/html", "text/css", "text/javascript", ...
};

// Content type by file extension; "application/octet-stream" when unknown.
std::string_view mime_type(std::string_view path);

class EmbeddedAssets {
 public:
  EmbeddedAssets(std::vector<File> files, std::vector<CspHash> page_independent, std::vector<PageHashes> pages);
  // The program's own offline page.
  static EmbeddedAssets builtin();

  // The plain file; nothing for an unknown path or a body that does not decode to its end.
  std::optional<Asset> get(std::string_view path) const;
  // (path, stored body) in stored order: paths in byte order.
  const std::vector<File>& entries() const { return files_; }
  // The page-independent sources, then those the page itself adds.
  std::vector<CspHash> csp_hashes(std::string_view page) const;

 private:
  std::vector<File> files_;
  std::vector<CspHash> page_independent_;
  std::vector<PageHashes> pages_;
};

// Brotli stream -> plain bytes, 4096-byte pieces; nothing on error or early end.
std::optional<std::string> decompress(std::span<const unsigned char> stream);

}  // namespace assets
