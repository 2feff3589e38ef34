// The user environment over fixture folders standing in for /etc and
// ~/.config: file syntax, expansion, the PATH merge and the child overlay.
#include "jobs/userenv.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/files.hpp"
#include "peers/support.hpp"

namespace {

using userenv::EnvList;
using userenv::EnvValue;

std::string show(const std::vector<EnvValue>& values) {
  std::string out;
  for (const auto& v : values) out += v.name + "=[" + v.value + "]\n";
  return out;
}

TEST(EnvFile, Syntax) {
  struct Case {
    const char* text;
    const char* parsed;
  } cases[] = {
      {"A=1\nB=two words\n", "A=[1]\nB=[two words]\n"},
      {"# comment\n; comment\n\n   \nA=1", "A=[1]\n"},
      {"  A = spaced  \t\n", "A=[spaced]\n"},
      {"A=\nB", "A=[]\n"},  // a line without '=' assigns nothing
      {"A='single $X \\n'\n", "A=[single $X \\n]\n"},
      {"A=\"double \\\" \\$ \\\\ \\q\"\n", "A=[double \" $ \\ \\q]\n"},
      {"A=\"  kept  \"  \n", "A=[  kept  ]\n"},
      {"A=one\\\ntwo\n", "A=[onetwo]\n"},  // backslash-newline continues
      {"A=a\\ \n", "A=[a ]\n"},            // an escaped blank is not trimmed
      {"A=x#not-a-comment\n", "A=[x#not-a-comment]\n"},
      {"A=1\r\nB=2\r\n", "A=[1]\nB=[2]\n"},
      {"1A=x\nA-B=x\nexport C=x\n_ok9=y\n", "_ok9=[y]\n"},  // invalid names are skipped
      {"A=\"unclosed\nB=1\n", "A=[unclosed\nB=1\n]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(userenv::parse_env_file(c.text)), c.parsed) << c.text;
}

TEST(EnvExpansion, AsEnvironmentDoes) {
  EnvList list{{"X", "1"}, {"EMPTY", ""}, {"HOME", "/home/u"}};
  struct Case {
    const char* text;
    const char* expanded;
  } cases[] = {
      {"${NOPE}/bin", "/bin"},
      {"$NOPE/bin", "/bin"},
      {"$HOME/bin:${HOME}/x", "/home/u/bin:/home/u/x"},
      {"${X}y", "1y"},
      {"$Xy", ""},  // the name runs on: Xy is unset
      {"${NOPE:-d}", "d"},
      {"${EMPTY:-d}", "d"},
      {"${X:-d}", "1"},
      {"${X:+alt}", "alt"},
      {"${EMPTY:+alt}", ""},
      {"${NOPE:-${HOME}/d}", "/home/u/d"},
      {"50%", "50%"},
      {"%X%", "%X%"},
      {"$", "$"},
      {"a$", "a$"},
      {"$$", "$$"},
      {"$1", "$1"},
      {"${", "${"},
      {"${X", "${X"},
      {"${X:?e}", "${X:?e}"},
      {"${}", "${}"},
  };
  for (const auto& c : cases) EXPECT_EQ(userenv::expand_value(c.text, list), c.expanded) << c.text;
}

TEST(EnvList, SetAndPrependKeepNamesExact) {
  EnvList list{{"Path", "/p"}, {"A", "1"}};
  userenv::set_var(list, "A", "2");
  userenv::set_var(list, "a", "3");  // names are case-sensitive
  EXPECT_EQ(list, (EnvList{{"Path", "/p"}, {"A", "2"}, {"a", "3"}}));

  struct Case {
    EnvList before;
    std::vector<std::filesystem::path> dirs;
    std::string path;
  } cases[] = {
      {{{"PATH", "/usr/bin:/bin"}}, {"/x", "/y"}, "/x:/y:/usr/bin:/bin"},
      {{{"PATH", ""}}, {"/x"}, "/x:"},  // the empty entry survives
      {{{"PATH", "/a::/b:"}}, {"/x"}, "/x:/a::/b:"},
      {{{"A", "1"}}, {"/x"}, "/x"},  // no PATH: appended holding the folder alone
      {{{"Path", "/p"}}, {"/x"}, "/x"},
  };
  for (auto& c : cases) {
    userenv::prepend_path(c.before, c.dirs);
    ASSERT_TRUE(userenv::get_var(c.before, "PATH"));
    EXPECT_EQ(*userenv::get_var(c.before, "PATH"), c.path);
  }
}

TEST(EnvCompose, MachineThenUserWithPathMerged) {
  const EnvList process{{"PATH", "/proc/bin"}, {"HOME", "/home/u"}, {"KEEP", "k"}};
  struct Case {
    const char* label;
    std::vector<EnvValue> machine, user;
    EnvList composed;
  } cases[] = {
      {"both PATHs", {{"PATH", "/a:/b"}}, {{"PATH", "/c"}},
       {{"PATH", "/a:/b:/c"}, {"HOME", "/home/u"}, {"KEEP", "k"}}},
      {"user PATH only", {}, {{"PATH", "/c"}}, {{"PATH", "/c"}, {"HOME", "/home/u"}, {"KEEP", "k"}}},
      {"machine PATH only", {{"PATH", "/a"}}, {}, {{"PATH", "/a"}, {"HOME", "/home/u"}, {"KEEP", "k"}}},
      {"neither", {{"M", "m"}}, {{"U", "u"}},
       {{"PATH", "/proc/bin"}, {"HOME", "/home/u"}, {"KEEP", "k"}, {"M", "m"}, {"U", "u"}}},
      {"user expands against machine values before the join",
       {{"PATH", "/a"}, {"TOOLS", "/opt/t"}},
       {{"PATH", "${TOOLS}/bin:$HOME/bin"}},
       {{"PATH", "/a:/opt/t/bin:/home/u/bin"}, {"HOME", "/home/u"}, {"KEEP", "k"}, {"TOOLS", "/opt/t"}}},
      {"user overrides machine overrides process",
       {{"KEEP", "machine"}, {"X", "m"}},
       {{"X", "u:$X"}},
       {{"PATH", "/proc/bin"}, {"HOME", "/home/u"}, {"KEEP", "machine"}, {"X", "u:m"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(userenv::compose_env(process, c.machine, c.user), c.composed) << c.label;
}

TEST(EnvSources, FilesInNameOrderWithEtcEnvironmentAs99) {
  testing_support::TempDir dir;
  auto write = [&](const std::string& rel, const std::string& text) {
    std::filesystem::create_directories((dir / rel).parent_path());
    ASSERT_TRUE(common::write_file_replacing(dir / rel, text));
  };
  write("etc/environment", "ORDER=etc\nETC=1\n");
  write("etc/environment.d/10-a.conf", "ORDER=10\nPATH=/m1\n");
  write("etc/environment.d/50-b.conf", "ORDER=50\n");
  write("etc/environment.d/99-z.conf", "LAST=z\n");
  write("etc/environment.d/60-ignored.txt", "IGNORED=1\n");
  write("etc/environment.d/.70-hidden.conf", "HIDDEN=1\n");
  std::filesystem::create_directories(dir / "etc/environment.d/80-dir.conf");
  write("user/environment.d/20-u.conf", "PATH=$HOME/bin\nU=${ORDER}\n");

  userenv::EnvRoots roots{dir / "etc/environment", dir / "etc/environment.d", dir / "user/environment.d"};
  EXPECT_EQ(show(userenv::machine_values(roots)),
            "ORDER=[10]\nPATH=[/m1]\nORDER=[50]\nORDER=[etc]\nETC=[1]\nLAST=[z]\n");
  EXPECT_EQ(show(userenv::user_values(roots)), "PATH=[$HOME/bin]\nU=[${ORDER}]\n");

  ::setenv("ZORBU_USERENV_PROBE", "probe\xff", 1);  // bytes pass unchanged
  EnvList fresh = userenv::fresh_env(roots);
  ::unsetenv("ZORBU_USERENV_PROBE");
  auto get = [&](const char* name) {
    auto* v = userenv::get_var(fresh, name);
    return v ? *v : std::string("<unset>");
  };
  EXPECT_EQ(get("ZORBU_USERENV_PROBE"), "probe\xff");
  EXPECT_EQ(get("PATH"), "/m1:" + std::string(std::getenv("HOME")) + "/bin");
  EXPECT_EQ(get("U"), "etc");
  EXPECT_EQ(get("IGNORED"), "<unset>");
  EXPECT_EQ(get("HIDDEN"), "<unset>");

  // Missing folders and files count as empty.
  userenv::EnvRoots none{dir / "no/environment", dir / "no/environment.d", {}};
  EXPECT_TRUE(userenv::machine_values(none).empty());
  EXPECT_TRUE(userenv::user_values(none).empty());
}

TEST(EnvSources, FolderFileNamed99EnvironmentWinsOverEtcEnvironment) {
  testing_support::TempDir dir;
  ASSERT_TRUE(common::write_file_replacing(dir / "environment", "A=etc\n"));
  std::filesystem::create_directories(dir / "d");
  ASSERT_TRUE(common::write_file_replacing(dir / "d/99-environment.conf", "A=folder\n"));
  userenv::EnvRoots roots{dir / "environment", dir / "d", {}};
  EXPECT_EQ(show(userenv::machine_values(roots)), "A=[folder]\n");
}

TEST(ChildEnv, CallEnvThenBinFolderFirst) {
  const EnvList fresh{{"PATH", "/usr/bin"}, {"A", "1"}};
  struct Case {
    const char* label;
    json env;
    EnvList composed;
  } cases[] = {
      {"absent", nullptr, {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}}},
      {"PATH replaced, then the bin folder first", json{{"PATH", "/x"}},
       {{"PATH", "/data/bin:/x"}, {"A", "1"}}},
      {"names are case-sensitive", json{{"path", "/x"}},
       {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}, {"path", "/x"}}},
      {"only strings count", json{{"N", 5}, {"Z", nullptr}, {"O", json::object()}, {"B", "b"}},
       {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}, {"B", "b"}}},
      {"ascending name order", json{{"b", "2"}, {"a", "1"}},
       {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}, {"a", "1"}, {"b", "2"}}},
      {"a string is ignored", json("A=2"), {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}}},
      {"an array is ignored", json::array({"A", "2"}), {{"PATH", "/data/bin:/usr/bin"}, {"A", "1"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(userenv::child_env(fresh, c.env, "/data/bin"), c.composed) << c.label;
}

// A change to the environment files reaches the very next start, whether
// the cache still distrusts the files (just written) or trusts their stamps.
TEST(EnvSources, ChangedFilesSeenAtTheNextRead) {
  testing_support::TempDir dir;
  std::filesystem::create_directories(dir / "d");
  userenv::EnvRoots roots{dir / "environment", dir / "d", dir / "user"};
  auto write_in_place = [&](const std::string& rel, const std::string& text) {
    std::ofstream(dir / rel, std::ios::binary | std::ios::trunc) << text;
  };
  auto get = [&](userenv::EnvSourceCache& cache) {
    auto values = cache.values(roots);
    EnvList list = userenv::compose_env({}, values.machine, values.user);
    std::string out;
    for (const auto& [n, v] : list) out += n + "=" + v + " ";
    return out;
  };

  // Just written: every read goes to the files, so an in-place rewrite of the
  // same size within one timestamp tick is seen too.
  {
    userenv::EnvSourceCache cache;
    write_in_place("environment", "A=one\n");
    EXPECT_EQ(get(cache), "A=one ");
    write_in_place("environment", "A=two\n");
    EXPECT_EQ(get(cache), "A=two ");
    EnvList fresh = userenv::fresh_env(roots);
    ASSERT_NE(userenv::get_var(fresh, "A"), nullptr);
    EXPECT_EQ(*userenv::get_var(fresh, "A"), "two");
    write_in_place("environment", "A=six\n");
    fresh = userenv::fresh_env(roots);
    ASSERT_NE(userenv::get_var(fresh, "A"), nullptr);
    EXPECT_EQ(*userenv::get_var(fresh, "A"), "six");
  }

  // Trusted stamps: unchanged sources are not read again; each kind of
  // change is.
  userenv::EnvSourceCache cache(std::chrono::milliseconds(0));
  write_in_place("environment", "A=one\n");
  EXPECT_EQ(get(cache), "A=one ");
  EXPECT_EQ(get(cache), "A=one ");
  EXPECT_EQ(cache.reads(), 1u);
  struct Step {
    const char* label;
    std::function<void()> change;
    const char* expected;
  } steps[] = {
      {"replaced by rename", [&] { ASSERT_TRUE(common::write_file_replacing(dir / "environment", "A=two\n")); },
       "A=two "},
      {"grown in place", [&] { write_in_place("environment", "A=three\n"); }, "A=three "},
      {"file added to the folder", [&] { write_in_place("d/10-b.conf", "B=1\n"); }, "B=1 A=three "},
      {"folder file changed", [&] { write_in_place("d/10-b.conf", "B=22\n"); }, "B=22 A=three "},
      {"user folder created",
       [&] {
         std::filesystem::create_directories(dir / "user");
         write_in_place("user/u.conf", "U=1\n");
       },
       "B=22 A=three U=1 "},
      {"file removed", [&] { std::filesystem::remove(dir / "environment"); }, "B=22 U=1 "},
  };
  std::uint64_t reads = cache.reads();
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(get(cache), step.expected) << step.label;
    EXPECT_EQ(cache.reads(), ++reads) << step.label;
  }
}

}  // namespace
