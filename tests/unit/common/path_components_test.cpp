#include "common/path_components.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "hub/status_hub.hpp"
#include "jobs/job_methods.hpp"
#include "jobs/services.hpp"
#include "ops/machine.hpp"

namespace {

struct Pair {
  std::string a, b;
  bool same;
};

// Whether each module that compares paths finds `a` and `b` the same place.
bool same_for_common(const Pair& p) {
  return common::path_components(p.a) == common::path_components(p.b);
}
// The spelling that keys maps (daemons by workspace).
bool same_for_keys(const Pair& p) { return common::normal_path(p.a) == common::normal_path(p.b); }
bool same_for_services(const Pair& p) { return jobs::stored_cwd(p.a, p.b) == "."; }
bool same_for_jobs(const Pair& p) {
  jobs::JobTable table("/nonexistent/bin");
  table.locked([&](jobs::JobTable::Entries& e) { e.insert(jobs::job_dir(p.a, "j1"), jobs::JobEntry{}); });
  return table.has_running_under(p.b);
}
bool same_for_hub(const Pair& p) {
  auto hub = state::make_hub([](const std::string&, const json&) {}, {}, p.a);
  state::log_rpc_call(*hub, "fs.stat", json{{"path", p.b}});
  return state::activity_list(*hub).back().detail.empty();
}
// Mount points are absolute; a mount covers a path and the path the mount.
bool same_for_machine(const Pair& p) {
  return machine::choose_mount({{p.a}}, p.b) == 0 && machine::choose_mount({{p.b}}, p.a) == 0;
}

}  // namespace

TEST(PathComponents, OneRuleInEveryModule) {
  const Pair cases[] = {
      {"/w/app", "/w/app", true},       {"/w/app", "/w/app/", true},    {"/w/app", "/w//app", true},
      {"/w/app", "//w/app", true},      {"/w/app", "/w/./app", true},   {"/w/app", "/w/app/.", true},
      {"/w/app", "/./w/app", true},     {"/w/app", "/w/apps", false},   {"/w/app", "/w", false},
      {"/w/app", "/w/x/../app", false},  // ".." is not folded: x may be a link
      {"/w/app", "/w\\app", false},      // '\' is part of a name
      {"/w/app", "w/app", false},        {"/", "//", true},              {"/", "/.", true},
      {"/", "/w", false},               {"w/app", "w//app/", true},     {"w/app", "w/./app", true},
      {"./w/app", "./w/app/", true},    {"./w/app", "w/app", false},
  };
  for (const auto& c : cases) {
    const std::string what = "'" + c.a + "' vs '" + c.b + "'";
    EXPECT_EQ(same_for_common(c), c.same) << what;
    EXPECT_EQ(same_for_keys(c), c.same) << what;
    EXPECT_EQ(same_for_services(c), c.same) << what;
    EXPECT_EQ(same_for_jobs(c), c.same) << what;
    EXPECT_EQ(same_for_hub(c), c.same) << what;
    if (c.a.starts_with('/') && c.b.starts_with('/')) {
      EXPECT_EQ(same_for_machine(c), c.same) << what;
    }
  }
}

TEST(PathComponents, Split) {
  const struct {
    const char* path;
    bool absolute;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"", false, {}},          {"/", true, {}},           {".", false, {"."}},
      {"./", false, {"."}},     {"./a/./b", false, {".", "a", "b"}},
      {"a/../b", false, {"a", "..", "b"}},                 {"//a///b//", true, {"a", "b"}},
      {"/./a", true, {"a"}},    {"a\\b", false, {"a\\b"}},
  };
  for (const auto& c : cases) {
    auto got = common::path_components(c.path);
    EXPECT_EQ(got.absolute, c.absolute) << c.path;
    EXPECT_EQ(got.parts, c.parts) << c.path;
  }
  auto c = common::path_components("/a/b/c");
  EXPECT_EQ(common::join_components(c), "a/b/c");
  EXPECT_EQ(common::join_components(c, 1), "b/c");
  EXPECT_EQ(common::join_components(c, 3), "");
  for (const auto& [path, normal] : {std::pair{"//a///b//", "/a/b"}, {"/", "/"}, {"//.", "/"}, {"", ""},
                                     {"./a/./b/", "./a/b"}, {"a/../b", "a/../b"}})
    EXPECT_EQ(common::normal_path(path), normal) << path;
}
