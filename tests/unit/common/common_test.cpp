#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "peers/support.hpp"

namespace {

TEST(Json, RuntimeObjectsSortKeysRecordsKeepOrder) {
  json j = {{"b", 1}, {"a", 2}};
  ojson o = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(common::dump(j), R"({"a":2,"b":1})");
  EXPECT_EQ(common::dump(o), R"({"b":1,"a":2})");
  EXPECT_EQ(common::dump_pretty(o), "{\n  \"b\": 1,\n  \"a\": 2\n}");
}

TEST(Json, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(common::dump(json(std::string("ok\xff"))), "\"ok\xEF\xBF\xBD\"");
}

TEST(Json, OutsideTextNestedTooDeepIsRefused) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(common::parse_outside(nested(3), 3), json::parse("[[[]]]"));
  EXPECT_TRUE(common::parse_outside(nested(4), 3).is_discarded());
  // Brackets inside strings (escaped quotes included) do not count.
  EXPECT_EQ(common::parse_outside(R"({"a":"[[[[\"{{{{"})", 1)["a"], "[[[[\"{{{{");
  EXPECT_TRUE(common::parse_outside("[1,").is_discarded());
  // A remote frame of 200 000 levels: refused, where copying it would have
  // overflowed the stack.
  EXPECT_TRUE(common::parse_outside(R"({"t":"rpc","params":)" + nested(200000) + "}").is_discarded());
}

TEST(Text, LossyUtf8) {
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                       // truncated sequence: one U+FFFD
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong
      // Longer text is scanned 8 bytes at a time: faults at and around those borders.
      {"12345678", "12345678"},
      {"1234567\xFF", "1234567\xEF\xBF\xBD"},
      {"12345678\xFF", "12345678\xEF\xBF\xBD"},
      {"12345678\xE2\x82", "12345678\xEF\xBF\xBD"},
      {"1234567\xC3\xA9" "12345678x\xFF" "12345678", "1234567\xC3\xA9" "12345678x\xEF\xBF\xBD" "12345678"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::lossy_utf8(c.in), c.out) << c.in;
}

// The one line rule of every reader: job logs, "cmd" heads, /proc files, os-release.
TEST(Text, SplitLines) {
  struct Case {
    std::string in;
    std::vector<std::string_view> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\nc\r", {"a\rb", "c\r"}},  // a lone '\r' is text
      {"\n\na\n\n", {"", "", "a", ""}},
      {"\r\n", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(common::split_lines(c.in), c.lines) << c.in;
}

TEST(Text, TrimDigitsAndRead) {
  EXPECT_EQ(common::trim(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(common::trim(" \t\n"), "");
  EXPECT_EQ(common::trim("\xC2\xA0x"), "\xC2\xA0x");  // ASCII white space only
  for (char c : {'0', '5', '9'}) EXPECT_TRUE(common::ascii::is_digit(c));
  for (int c : {int{'/'}, int{':'}, int{'a'}, -1, 0xB2}) EXPECT_FALSE(common::ascii::is_digit(c)) << c;

  testing_support::TempDir dir;
  EXPECT_EQ(common::read_text(dir / "absent"), std::nullopt);
  EXPECT_EQ(common::read_text(dir.path()), std::nullopt);  // a folder
  ASSERT_TRUE(common::write_file_replacing(dir / "f", std::string("a\0\xFF", 3)));
  EXPECT_EQ(common::read_text(dir / "f"), std::string("a\0\xFF", 3));
}

TEST(Text, HumanSizeUnitsAndRounding) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1331, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1 MB"},
      {1572864, "2 MB"},  // 1.5 -> 2
      {2621440, "2 MB"},  // 2.5 -> 2
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {17179869184ull, "16.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::human_size(c.n), c.text) << c.n;
}

TEST(Error, DisplayText) {
  EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

// The call's name is for logs only: what is shown stays the system's text.
TEST(Error, SystemFailureShowsItsTextAndLogsItsCall) {
  const common::SysError failed = common::sys_fail("open", EACCES).error();
  EXPECT_EQ(failed.text(), "Permission denied (os error 13)");
  EXPECT_EQ(failed.log_text(), "open: Permission denied (os error 13)");
}

TEST(Files, ReplacingWriteLeavesNoTemporary) {
  testing_support::TempDir dir;
  auto target = dir / "settings.json";
  ASSERT_TRUE(common::write_file_replacing(target, "one"));
  ASSERT_TRUE(common::write_file_replacing(target, "two"));
  EXPECT_EQ(*common::read_file(target), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));
}

TEST(Files, LeftoverTemporaryGivesTheNewFileNoneOfItsMode) {
  testing_support::TempDir dir;
  auto target = dir / "secret.key";
  ASSERT_TRUE(common::write_file_replacing(dir / "stale", "old"));
  ASSERT_EQ(::chmod((dir / "stale").c_str(), 0666), 0);
  std::filesystem::rename(dir / "stale", dir / "secret.key.tmp");
  ASSERT_TRUE(common::write_file_replacing(target, "new", 0600));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*common::read_file(target), "new");
}

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Owner-only whatever the umask, new or found wider; parents as usual.
TEST(Files, PrivateFoldersAndFilesAreTheOwnersOnly) {
  testing_support::TempDir dir;
  const mode_t old_umask = ::umask(0);
  const std::filesystem::path fresh = dir / "new" / "data";
  EXPECT_TRUE(common::make_private_dir(fresh));
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(dir / "new"), 0777u);
  ::umask(0077);
  std::filesystem::create_directory(dir / "wide");
  std::filesystem::permissions(dir / "wide", std::filesystem::perms::all);
  EXPECT_TRUE(common::make_private_dir(dir / "wide"));
  EXPECT_EQ(mode_of(dir / "wide"), 0700u);

  ::umask(0);
  EXPECT_TRUE(common::make_private_file(fresh / "cookies"));
  EXPECT_EQ(mode_of(fresh / "cookies"), 0600u);
  ASSERT_TRUE(common::write_file_replacing(fresh / "kept", "session", 0666));
  EXPECT_TRUE(common::make_private_file(fresh / "kept"));
  EXPECT_EQ(mode_of(fresh / "kept"), 0600u);
  EXPECT_EQ(common::read_file(fresh / "kept").value_or(""), "session");
  ::umask(old_umask);

  // What stands in the way is refused, never followed or changed.
  std::filesystem::create_symlink(fresh / "kept", dir / "link");
  EXPECT_FALSE(common::make_private_file(dir / "link"));
  ASSERT_TRUE(common::write_file_replacing(dir / "file", "x"));
  const mode_t file_mode = mode_of(dir / "file");
  EXPECT_FALSE(common::make_private_dir(dir / "file"));
  EXPECT_FALSE(common::make_private_file(dir / "wide"));
  EXPECT_EQ(mode_of(dir / "file"), file_mode);
}

TEST(Files, FailedWriteKeepsOldFile) {
  testing_support::TempDir dir;
  auto parent = dir / "file";
  ASSERT_TRUE(common::write_file_replacing(parent, "x"));
  auto r = common::write_file_replacing(parent / "child.json", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ENOTDIR);
  EXPECT_EQ(*common::read_file(parent), "x");
}

}  // namespace

#include "common/identity.hpp"

namespace {

TEST(Identity, UserAgentNamesLinuxAndVersion) {
  EXPECT_EQ(identity::kIdentifier.size(), 28u);
  EXPECT_EQ(identity::kVersion, "0.2.7");
  EXPECT_EQ(identity::user_agent(),
            "Mozilla/5.0 (X11; Linux " + identity::arch() +
                ") AppleWebKit/537.36 (KHTML, like Gecko) ZorbuDesktop/0.2.7");
}

}  // namespace
