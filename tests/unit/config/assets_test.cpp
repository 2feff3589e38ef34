#include "config/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>

#include "common/files.hpp"
#include "config/embedded_data.hpp"
#include "peers/support.hpp"

namespace {

using assets::EmbeddedAssets;

std::string dist_file(const std::string& rel) {
  auto text = common::read_file(testing_support::source_dir() / "dist" / rel);
  EXPECT_TRUE(text.has_value()) << rel;
  return text.value_or("");
}

std::string sha256_base64(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out(64, '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, len));
  return out;
}

std::vector<unsigned char> compress(const std::string& plain) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()));
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(EmbeddedAssets, FilesUnpackToTheDistBytes) {
  auto table = EmbeddedAssets::builtin();
  struct Case { std::string path, file, mime; } cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/assets/index-2Wjqwysh.css", "assets/index-2Wjqwysh.css", "text/css"},
      {"/assets/index-BenNz3kZ.js", "assets/index-BenNz3kZ.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    auto got = table.get(c.path);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->bytes, dist_file(c.file)) << c.path;
    EXPECT_EQ(got->mime_type, c.mime) << c.path;
  }
}

TEST(EmbeddedAssets, OnlyWholePathsAreFound) {
  auto table = EmbeddedAssets::builtin();
  for (const char* path : {"index.html", "/assets/", "/", "", "/index.htm", "/index.html/", "/INDEX.HTML",
                           "assets/index-BenNz3kZ.js", "/assets/index-BenNz3kZ.js?x"})
    EXPECT_FALSE(table.get(path)) << path;
}

TEST(EmbeddedAssets, EntriesInStoredOrderCssScriptPage) {
  auto table = EmbeddedAssets::builtin();
  std::vector<std::string_view> paths;
  for (const auto& e : table.entries()) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string_view>{"/assets/index-2Wjqwysh.css", "/assets/index-BenNz3kZ.js",
                                                  "/index.html"}));
  size_t stored = 0;
  for (const auto& e : table.entries()) stored += e.body.size();
  EXPECT_LT(stored, dist_file("index.html").size() + dist_file("assets/index-2Wjqwysh.css").size() +
                        dist_file("assets/index-BenNz3kZ.js").size());
}

TEST(EmbeddedAssets, ScriptHashIsTheOnePolicySourceForEveryPage) {
  auto table = EmbeddedAssets::builtin();
  std::string expected = "'sha256-" + sha256_base64(table.get("/assets/index-BenNz3kZ.js")->bytes) + "'";
  EXPECT_EQ(expected.size(), 53u);
  for (const char* page : {"/index.html", "/other.html", ""}) {
    auto hashes = table.csp_hashes(page);
    ASSERT_EQ(hashes.size(), 1u) << page;
    EXPECT_EQ(hashes[0].kind, assets::HashKind::Script);
    EXPECT_EQ(hashes[0].source, expected);
  }
}

TEST(EmbeddedAssets, PageSpecificSourcesFollowTheGeneralOnes) {
  std::vector<assets::CspHash> style{{assets::HashKind::Style, "'sha256-b'"}};
  EmbeddedAssets table({}, {{assets::HashKind::Script, "'sha256-a'"}}, {{"/p.html", style}});
  auto hashes = table.csp_hashes("/p.html");
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].source, "'sha256-a'");
  EXPECT_EQ(hashes[1].source, "'sha256-b'");
  EXPECT_EQ(table.csp_hashes("/q.html").size(), 1u);
}

// Bodies that do not decode to the end of one Brotli stream give nothing.
TEST(EmbeddedAssets, CorruptOrTruncatedBodiesAreAbsent) {
  std::string plain;
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) plain += static_cast<char>('a' + rng() % 26);
  auto good = compress(plain);
  ASSERT_GT(good.size(), 8192u);  // several 4096-byte input pieces

  auto truncated = std::vector<unsigned char>(good.begin(), good.begin() + good.size() / 2);
  auto one_short = std::vector<unsigned char>(good.begin(), good.end() - 1);
  std::vector<unsigned char> empty, garbage{0xff, 0xff, 0xff, 0xff};

  struct Case { const char* name; const std::vector<unsigned char>* body; bool found; } cases[] = {
      {"good", &good, true},        {"truncated", &truncated, false}, {"one byte short", &one_short, false},
      {"empty", &empty, false}, {"garbage", &garbage, false},
  };
  for (const auto& c : cases) {
    EmbeddedAssets table({{"/f.txt", *c.body}}, {}, {});
    auto got = table.get("/f.txt");
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got && c.found) {
      EXPECT_EQ(got->bytes, plain);
    }
  }
}

TEST(EmbeddedAssets, LargeOutputFromSmallInput) {
  std::string plain(300000, 'z');  // compresses to a few bytes, unpacks through many output pieces
  auto body = compress(plain);
  ASSERT_LT(body.size(), 4096u);
  EmbeddedAssets table({{"/z", body}}, {}, {});
  auto got = table.get("/z");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, plain);
  EXPECT_EQ(got->mime_type, "application/octet-stream");
}

TEST(Icons, PngImagesOfTheIconResource) {
  std::vector<int> sizes;
  for (const auto& icon : std::span(embedded_data::kIcons, embedded_data::kIconCount)) {
    sizes.push_back(icon.size);
    std::string rel = icon.size == 256 ? "128x128@2x.png" : std::to_string(icon.size) + "x" + std::to_string(icon.size) + ".png";
    auto file = common::read_file(testing_support::source_dir() / "icons" / rel);
    ASSERT_TRUE(file) << rel;
    EXPECT_EQ(std::string(icon.png.begin(), icon.png.end()), *file) << icon.size;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
