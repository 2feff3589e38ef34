#include "common/paths.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "common/identity.hpp"

namespace {

using paths::Path;

// Sets or removes environment variables for one scope.
class Env {
 public:
  Env(std::map<std::string, std::optional<std::string>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      set(name, value);
    }
  }
  ~Env() {
    for (const auto& [name, value] : saved_) set(name, value);
  }

 private:
  static void set(const std::string& name, const std::optional<std::string>& value) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Paths, ExpandHome) {
  struct Case {
    std::optional<std::string> home, profile, text;
    std::string expected;
  } cases[] = {
      {"/home/x", {}, {}, "/home/x/zorbu-workspace"},
      {{}, "/u", {}, "/u/zorbu-workspace"},
      {{}, {}, {}, "./zorbu-workspace"},
      {"/home/x", "/u", "~", "/home/x"},
      {{}, "/u", "~", "/u"},
      {{}, {}, "~", "."},
      {"", "/u", "~", ""},  // an empty HOME counts as set
      {"", {}, "~/a", "a"},
      {"/home/x", {}, "~/a/b", "/home/x/a/b"},
      {"/home/x", {}, "~/", "/home/x/"},
      {"/home/x", {}, "~a/b", "~a/b"},      // a user name is not expanded
      {"/home/x", {}, "~\\a", "~\\a"},      // '\' is a name character here
      {"/home/x", {}, "", ""},
      {"/home/x", {}, "/w/~/x", "/w/~/x"},
      {"/home/x", {}, "D:/w", "D:/w"},
      {"/home/x", {}, "a//b/../c/", "a//b/../c/"},  // no normalising
  };
  for (const auto& c : cases) {
    Env env({{"HOME", c.home}, {"USERPROFILE", c.profile}});
    EXPECT_EQ(paths::expand_home(c.text).native(), c.expected) << c.text.value_or("(none)");
  }
}

TEST(Paths, TextsOfPaths) {
  EXPECT_EQ(paths::to_forward_slashes("/home/x/ws/"), "/home/x/ws/");
  EXPECT_EQ(paths::to_forward_slashes("C:\\Users\\x"), "C:\\Users\\x");
  EXPECT_EQ(paths::to_forward_slashes("/a\xFF/b"), "/a\xEF\xBF\xBD/b");
}

TEST(Paths, PathParameters) {
  struct Case { const char* params; std::string expected; } cases[] = {
      {R"({"path":"/a/b"})", "/a/b"},
      {R"({"path":"C:/a\\b"})", "C:/a\\b"},
      {R"({"path":""})", ""},
      {R"({"path":5})", "missing path"},
      {R"({"path":{}})", "missing path"},
      {R"({"path":null})", "missing path"},
      {R"({"path":["/a"]})", "missing path"},
      {R"({"other":"/a"})", "missing path"},
      {R"(["/a"])", "missing path"},
      {R"("/a")", "missing path"},
  };
  for (const auto& c : cases) {
    auto p = paths::path_param(json::parse(c.params), "path");
    EXPECT_EQ(p ? p->native() : p.error(), c.expected) << c.params;
  }
  const Path fallback = "/root/ws";
  EXPECT_EQ(paths::cwd_param(json::parse(R"({"cwd":""})"), fallback), "");
  EXPECT_EQ(paths::cwd_param(json::parse(R"({"cwd":"/x"})"), fallback), "/x");
  for (const char* params : {R"({"cwd":null})", R"({})", R"({"cwd":1})", "null"})
    EXPECT_EQ(paths::cwd_param(json::parse(params), fallback), fallback) << params;
}

TEST(Paths, JoinRelative) {
  struct Case { const char* base; const char* text; const char* expected; } cases[] = {
      {"/ws", "app/src", "/ws/app/src"},
      {"/ws/", "app", "/ws/app"},
      {"/ws", ".", "/ws/."},
      {"/ws", "", "/ws/"},
      {"/ws", "/elsewhere/x", "/elsewhere/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::join_relative(c.base, c.text).native(), c.expected) << c.text;
}

TEST(Paths, DataDir) {
  const std::string id(identity::kIdentifier);
  struct Case { std::optional<std::string> xdg, home; std::string expected; } cases[] = {
      {"/data", "/home/x", "/data/" + id},
      {{}, "/home/x", "/home/x/.local/share/" + id},
      {"", "/home/x", "/home/x/.local/share/" + id},
      {"relative/data", "/home/x", "/home/x/.local/share/" + id},  // only an absolute one counts
  };
  for (const auto& c : cases) {
    Env env({{"XDG_DATA_HOME", c.xdg}, {"HOME", c.home}});
    auto dir = paths::data_dir();
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->native(), c.expected);
  }
  Env no_home({{"XDG_DATA_HOME", {}}, {"HOME", {}}});
  auto dir = paths::data_dir();  // the user database still knows the account's home
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_TRUE(dir->native().ends_with("/.local/share/" + id));
}

}  // namespace
