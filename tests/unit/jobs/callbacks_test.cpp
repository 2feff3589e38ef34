#include "jobs/callbacks.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/files.hpp"
#include "common/url.hpp"
#include "jobs/job_methods.hpp"
#include "peers/http_peer.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(common::write_file_replacing(p, data));
}

using testing_support::eventually;

// name, file name, body of each part; and no part has a content type.
using Parts = std::vector<std::tuple<std::string, std::optional<std::string>, std::string>>;
Parts parts_of(const peers::HttpRequest& request) {
  Parts out;
  for (const auto& part : peers::form_parts(request)) {
    EXPECT_EQ(part.header("content-type"), "") << part.name;
    out.emplace_back(part.name, part.filename, part.body);
  }
  return out;
}

std::string token_of(const peers::HttpRequest& request) {
  auto q = request.target.find('?');
  for (const auto& [k, v] : common::form_urldecode(q == std::string::npos ? "" : request.target.substr(q + 1)))
    if (k == "token") return v;
  return "<none>";
}

// ---- reading and URLs ---------------------------------------------------------

TEST(CallbackParams, Parse) {
  struct Case {
    json params;
    std::optional<jobs::Callback> callback;
    std::string error;
  } cases[] = {
      {json::object(), std::nullopt, ""},
      {{{"callback", nullptr}}, std::nullopt, ""},
      {{{"callback", {{"token", "t"}, {"base_url", "http://h/cb"}, {"extra", 1}}}}, jobs::Callback{"http://h/cb", "t"}, ""},
      {{{"callback", {"http://h/cb", "t"}}}, jobs::Callback{"http://h/cb", "t"}, ""},
      {{{"callback", {{"base_url", "http://h/cb"}}}}, std::nullopt, "bad callback: missing field `token`"},
      {{{"callback", {{"token", "t"}}}}, std::nullopt, "bad callback: missing field `base_url`"},
      {{{"callback", "http://h"}}, std::nullopt, "bad callback: invalid type: string \"http://h\", expected struct Callback"},
      {{{"callback", {"http://h"}}}, std::nullopt, "bad callback: invalid length 1, expected struct Callback with 2 elements"},
      {{{"callback", {{"base_url", 1}, {"token", "t"}}}}, std::nullopt, "bad callback: invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = jobs::parse_callback(c.params);
    if (c.error.empty())
      EXPECT_EQ(r.value(), c.callback) << c.params;
    else
      EXPECT_EQ(r.error(), c.error) << c.params;
  }
}

TEST(CallbackParams, Urls) {
  const std::string o = "http://127.0.0.1:9";
  struct Case {
    std::string base, token, event;
    std::optional<std::string> url;
  } cases[] = {
      {o + "/api/jobs/", "t", "started", o + "/api/jobs/a1/started?token=t"},
      {o + "/cb//", "t", "done", o + "/cb/a1/done?token=t"},
      {o, "a b&c=d/é*-._~", "done", o + "/a1/done?token=a+b%26c%3Dd%2F%C3%A9*-._%7E"},
      {o + "/cb?x=1", "t", "done", o + "/cb?x=1/a1/done&token=t"},
      {"https://h.example/cb", "", "started", "https://h.example/cb/a1/started?token="},
      {"///", "t", "done", std::nullopt},
      {"", "t", "done", std::nullopt},
      {"relative/cb", "t", "done", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::callback_url({c.base, c.token}, "a1", c.event), c.url) << c.base;
}

TEST(CallbackFiles, TailBytes) {
  TempDir tmp;
  std::string big;
  for (int i = 0; i < 10000; ++i) big += static_cast<char>('a' + i % 26);
  put(tmp / "big", big);
  put(tmp / "small", std::string(100, 's'));
  EXPECT_EQ(jobs::tail_bytes(tmp / "big", 4000), big.substr(6000));
  EXPECT_EQ(jobs::tail_bytes(tmp / "small", 4000), std::string(100, 's'));
  EXPECT_EQ(jobs::tail_bytes(tmp / "missing", 4000), "");
}

// ---- posts to a recorder ---------------------------------------------------------

class CallbackPosts : public ::testing::Test {
 protected:
  TempDir tmp;
  peers::HttpPeer peer;
  jobs::Callback callback{peer.url("/cb/"), "tok en&1"};
  fs::path dir = tmp / "job";
  void SetUp() override { fs::create_directories(dir); }
  peers::HttpRequest only(std::string_view path) {
    auto got = peer.requests_to(path);
    EXPECT_EQ(got.size(), 1u) << path;
    return got.empty() ? peers::HttpRequest{} : got[0];
  }
};

TEST_F(CallbackPosts, StartedBody) {
  jobs::post_started(callback, "a1", dir);  // no files at all: "cmd", empty
  put(dir / "cmd", "npm run dev\n");
  put(dir / "service", "web");
  put(dir / "port", "3000");
  jobs::post_started(callback, "a2", dir);

  auto bare = only("/cb/a1/started");
  EXPECT_EQ(bare.method, "POST");
  EXPECT_EQ(token_of(bare), "tok en&1");
  EXPECT_NE(bare.target.find("token=tok+en%261"), std::string::npos) << bare.target;
  EXPECT_EQ(parts_of(bare), (Parts{{"cmd", "cmd", ""}}));
  EXPECT_EQ(parts_of(only("/cb/a2/started")),
            (Parts{{"cmd", "cmd", "npm run dev\n"}, {"service", "service", "web"}, {"port", "port", "3000"}}));
}

TEST_F(CallbackPosts, DoneBody) {
  std::string log(10000, 'x');
  for (size_t i = 0; i < log.size(); i += 97) log[i] = '\n';
  put(dir / "log", log);
  jobs::post_done(callback, "a1", dir, 0, false);
  jobs::post_done(callback, "a2", dir, -1, true);
  fs::remove(dir / "log");
  jobs::post_done(callback, "a3", dir, 137, true);

  auto done = only("/cb/a1/done");
  EXPECT_EQ(done.header("expect"), "") << "no 100-continue wait";
  EXPECT_EQ(parts_of(done), (Parts{{"exit_code", std::nullopt, "0"}, {"log_tail", "tail", log.substr(6000)}, {"oom_delta", std::nullopt, "0"}}));
  EXPECT_EQ(parts_of(only("/cb/a2/done")),
            (Parts{{"exit_code", std::nullopt, "-1"}, {"log_tail", "tail", log.substr(6000)}, {"killed", std::nullopt, "1"}}));
  EXPECT_EQ(parts_of(only("/cb/a3/done")),
            (Parts{{"exit_code", std::nullopt, "137"}, {"log_tail", "tail", ""}, {"killed", std::nullopt, "1"}}));
}

TEST_F(CallbackPosts, FilesThatAreNoRegularFilesReadAsEmpty) {
  ASSERT_EQ(::mkfifo((dir / "cmd").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "service").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "port");
  fs::create_symlink("/dev/zero", dir / "log");
  jobs::post_started(callback, "a1", dir);
  jobs::post_done(callback, "a1", dir, 0, false);
  fs::remove(dir / "log");
  ASSERT_EQ(::mkfifo((dir / "log").c_str(), 0600), 0);
  jobs::post_done(callback, "a2", dir, 0, false);
  EXPECT_EQ(parts_of(only("/cb/a1/started")), (Parts{{"cmd", "cmd", ""}}));
  for (const char* path : {"/cb/a1/done", "/cb/a2/done"})
    EXPECT_EQ(std::get<2>(parts_of(only(path)).at(1)), "") << path;
  EXPECT_EQ(jobs::tail_bytes(dir / "log", 4000), "");
}

TEST_F(CallbackPosts, SilentServerCostsOnlyTheTimeOut) {
  peer.route("/cb/a1/started", peers::HttpResponse::silent_response());
  const auto t0 = std::chrono::steady_clock::now();
  jobs::post_started(callback, "a1", dir, 300ms);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(peer.wait_for("/cb/a1/started", 1s));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
}

TEST_F(CallbackPosts, OnlyHttpUrlsArePosted) {
  // Other schemes parse as URLs but are never fetched.
  put(tmp / "target" / "a1" / "done", "untouched");
  jobs::post_done({"file://" + (tmp / "target").string(), "t"}, "a1", dir, 0, false);
  peers::HttpPeer other;
  jobs::post_done({"ftp://127.0.0.1:" + std::to_string(other.port()), "t"}, "a1", dir, 0, false);
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(*common::read_file(tmp / "target" / "a1" / "done"), "untouched");
}

// ---- callbacks of real jobs -------------------------------------------------------

class JobCallbacks : public CallbackPosts {
 protected:
  fs::path workspace = tmp / "proj" / "main";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");
  void SetUp() override { fs::create_directories(workspace); }
  void TearDown() override { EXPECT_TRUE(eventually([&] { return table->empty(); })); }
  json params(std::string id, std::string command, json extra = json::object()) {
    json p{{"workspace", workspace.string()},
           {"job_id", std::move(id)},
           {"command", std::move(command)},
           {"callback", {{"base_url", callback.base_url}, {"token", callback.token}}}};
    p.update(extra);
    return p;
  }
  fs::path job_dir(std::string_view id) { return jobs::job_dir(tmp / "proj", id); }
  // Each job's watcher holds the table until its work, posts included, is done.
  bool watchers_ended() {
    return eventually([&] { return table.use_count() == 1; });
  }
};

TEST_F(JobCallbacks, JobPostsStartedThenDoneWithTheLogTail) {
  ASSERT_TRUE(jobs::job_start(params("j1", "head -c 5000 /dev/zero | tr '\\0' y; echo; echo end; exit 4"), table));
  ASSERT_TRUE(peer.wait_for("/cb/j1/done", 20s));
  auto started = only("/cb/j1/started");
  EXPECT_EQ(parts_of(started), (Parts{{"cmd", "cmd", "head -c 5000 /dev/zero | tr '\\0' y; echo; echo end; exit 4"}}));
  const std::string log = *common::read_file(job_dir("j1") / "log");
  ASSERT_EQ(log.size(), 5005u);
  EXPECT_EQ(parts_of(only("/cb/j1/done")),
            (Parts{{"exit_code", std::nullopt, "4"}, {"log_tail", "tail", log.substr(1005)}, {"oom_delta", std::nullopt, "0"}}));
  auto all = peer.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "/cb/j1/started") << "started comes first";
}

// A job that puts an endless or blocking file in place of its log still gets
// its "done" post, with an empty tail.
TEST_F(JobCallbacks, JobThatReplacesItsLogStillGetsItsDonePost) {
  for (const auto& [id, swap] : {std::pair{"zero", "ln -s /dev/zero"}, {"fifo", "mkfifo"}}) {
    const std::string log = testing_support::shell_quoted(job_dir(id) / "log");
    ASSERT_TRUE(jobs::job_start(params(id, "rm " + log + " && " + swap + " " + log + " && exit 5"), table));
    ASSERT_TRUE(peer.wait_for("/cb/" + std::string(id) + "/done", 20s)) << id;
    EXPECT_EQ(parts_of(only("/cb/" + std::string(id) + "/done")),
              (Parts{{"exit_code", std::nullopt, "5"}, {"log_tail", "tail", ""}, {"oom_delta", std::nullopt, "0"}}));
  }
}

TEST_F(JobCallbacks, FailedStartPostsStartedAndDone127) {
  ASSERT_TRUE(jobs::job_start(params("j2", "true", {{"cwd", (tmp / "missing").string()}}), table));
  ASSERT_TRUE(peer.wait_for("/cb/j2/done", 20s));
  EXPECT_EQ(parts_of(only("/cb/j2/started")), (Parts{{"cmd", "cmd", "true"}}));
  auto done = parts_of(only("/cb/j2/done"));
  ASSERT_EQ(done.size(), 3u);
  EXPECT_EQ(std::get<2>(done[0]), "127");
  EXPECT_TRUE(std::get<2>(done[1]).starts_with("cannot start in ")) << std::get<2>(done[1]);
}

TEST_F(JobCallbacks, KillPostsOneDoneWithKilled) {
  ASSERT_TRUE(jobs::job_start(params("j3", "echo up; sleep 30"), table));
  ASSERT_TRUE(peer.wait_for("/cb/j3/started", 20s));
  ASSERT_TRUE(eventually([&] { return common::read_file(job_dir("j3") / "log").value_or("") == "up\n"; }));
  ASSERT_TRUE(jobs::job_kill(params("j3", ""), *table));
  ASSERT_TRUE(peer.wait_for("/cb/j3/done", 20s));
  EXPECT_EQ(*common::read_file(job_dir("j3") / "exit"), "137");
  // The watcher posts its own "done" before it lets go of the table.
  EXPECT_TRUE(watchers_ended());
  EXPECT_EQ(parts_of(only("/cb/j3/done")),
            (Parts{{"exit_code", std::nullopt, "137"}, {"log_tail", "tail", "up\n"}, {"killed", std::nullopt, "1"}}));

  // A finished job keeps its code and posts nothing more.
  ASSERT_TRUE(jobs::job_kill(params("j3", ""), *table));
  // A job directory without "exit" and not running: 137 and "done" with killed.
  // Its post starts after any the kill of j3 would have started.
  put(job_dir("j4") / "cmd", "x");
  ASSERT_TRUE(jobs::job_kill(params("j4", ""), *table));
  ASSERT_TRUE(peer.wait_for("/cb/j4/done", 20s));
  EXPECT_EQ(std::get<2>(parts_of(only("/cb/j4/done"))[2]), "1");
  EXPECT_EQ(peer.requests_to("/cb/j3/done").size(), 1u);
}

TEST_F(JobCallbacks, KillOfAJobWhoseWatcherIsSlowWrites137Itself) {
  // The watcher hangs in its "started" post, so the entry outlives the kill's waits.
  peer.route("/cb/j5/started", peers::HttpResponse::silent_response());
  ASSERT_TRUE(jobs::job_start(params("j5", "sleep 30"), table));
  ASSERT_TRUE(peer.wait_for("/cb/j5/started", 20s));
  auto r = jobs::job_kill(params("j5", ""), *table, {.poll = 10ms, .first_wait = 100ms, .second_wait = 100ms});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_TRUE(table->contains(job_dir("j5")));
  EXPECT_EQ(*common::read_file(job_dir("j5") / "exit"), "137");
  ASSERT_TRUE(peer.wait_for("/cb/j5/done", 20s));
  peer.close();  // frees the watcher, which records the killed end as 137 again
  EXPECT_TRUE(eventually([&] { return table->empty(); }));
  EXPECT_EQ(*common::read_file(job_dir("j5") / "exit"), "137");
}

TEST_F(JobCallbacks, JobRunPostsNothing) {
  EXPECT_EQ(jobs::job_run(params("j6", "exit 2"), *table).value(), (json{{"exit_code", 2}}));
  EXPECT_TRUE(watchers_ended());
  // A started job's posts come after any that j6 would have made.
  ASSERT_TRUE(jobs::job_start(params("j7", "exit 0"), table));
  ASSERT_TRUE(peer.wait_for("/cb/j7/done", 20s));
  EXPECT_TRUE(peer.requests_to("/cb/j6/started").empty());
  EXPECT_TRUE(peer.requests_to("/cb/j6/done").empty());
}

}  // namespace
