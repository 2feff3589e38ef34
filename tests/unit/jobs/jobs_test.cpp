#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "common/files.hpp"
#include "common/text.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

std::string slurp(const fs::path& p) {
  auto bytes = common::read_file(p);
  return bytes ? *bytes : std::string("<missing>");
}

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(common::write_file_replacing(p, data));
}

// Polls `done` for up to 20 s; a hang fails the test instead of blocking it.
using testing_support::eventually;

class JobsTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path base = tmp / "proj";
  fs::path workspace = base / "main";
  std::shared_ptr<jobs::JobTable> table = std::make_shared<jobs::JobTable>(tmp / "bin");

  void SetUp() override { fs::create_directories(workspace); }
  void TearDown() override {
    // No test may leave a job behind.
    EXPECT_TRUE(eventually([&] { return table->empty(); }));
  }

  json params(std::string id, std::string command = "true", json extra = json::object()) {
    json p{{"workspace", workspace.string()}, {"job_id", std::move(id)}, {"command", std::move(command)}};
    p.update(extra);
    return p;
  }
  fs::path dir(std::string_view id) { return jobs::job_dir(base, id); }
  json start(std::string id, std::string command, json extra = json::object()) {
    auto r = jobs::job_start(params(std::move(id), std::move(command), std::move(extra)), table);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json());
  }
  std::string wait_exit(std::string_view id) {
    EXPECT_TRUE(eventually([&] { return fs::exists(dir(id) / "exit") && !table->contains(dir(id)); }))
        << "job " << id << " did not end";
    return slurp(dir(id) / "exit");
  }
  json list() { return jobs::job_list(json{{"workspace", workspace.string()}}, *table).value(); }
  json kill(std::string id, json extra = json::object()) {
    json p{{"workspace", workspace.string()}, {"job_id", std::move(id)}};
    p.update(extra);
    auto r = jobs::job_kill(p, *table);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(json());
  }
};

// ---- start, files and end ------------------------------------------------------

TEST_F(JobsTest, StartWritesTheJobDirectoryAndTheExitCode) {
  const std::string command = "echo out; echo err >&2; printf '%s' \"$PWD\" > pwd.txt; exit 3";
  EXPECT_EQ(start("a1", command), (json{{"started", true}}));
  EXPECT_EQ(wait_exit("a1"), "3");
  EXPECT_EQ(slurp(dir("a1") / "cmd"), command);
  EXPECT_EQ(slurp(dir("a1") / "log"), "out\nerr\n");
  EXPECT_EQ(slurp(dir("a1") / "cmd.sh"), command);
  EXPECT_EQ(slurp(workspace / "pwd.txt"), workspace.string());  // "workspace" is the default cwd
  for (const char* absent : {"exit.tmp", "service", "port"}) EXPECT_FALSE(fs::exists(dir("a1") / absent)) << absent;
}

TEST_F(JobsTest, JobFilesAreTheOwnersOnlyWhateverTheUmask) {
  int n = 0;
  for (mode_t mask : {0000, 0022, 0277}) {
    const mode_t old = ::umask(mask);
    const std::string id = "private" + std::to_string(n++);
    start(id, "echo out", json{{"service", "web"}, {"port", 3000}});
    const std::string code = wait_exit(id);
    ::umask(old);
    EXPECT_EQ(code, "0") << std::oct << mask;
    auto mode = [](const fs::path& p) {
      struct stat st {};
      return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01000;
    };
    EXPECT_EQ(mode(dir(id)), 0700u) << std::oct << mask;
    for (const char* name : {"cmd", "cmd.sh", "service", "port", "log", "exit"})
      EXPECT_EQ(mode(dir(id) / name), 0600u) << name << " with umask " << std::oct << mask;
  }
}

TEST_F(JobsTest, ServiceJobWritesServiceAndPortAndBinDirLeadsPath) {
  start("svc", "printf '%s' \"$PATH\"", {{"service", "web"}, {"port", 8080}, {"cwd", tmp.path().string()}});
  EXPECT_EQ(wait_exit("svc"), "0");
  EXPECT_EQ(slurp(dir("svc") / "service"), "web");
  EXPECT_EQ(slurp(dir("svc") / "port"), "8080");
  EXPECT_TRUE(slurp(dir("svc") / "log").starts_with((tmp / "bin").string() + ":")) << slurp(dir("svc") / "log");
}

TEST_F(JobsTest, EndRemovesGroupFileAndEndsLeftoverChildren) {
  // Found by its duration: a member's own pid numbers may not be ours.
  const std::string token = std::to_string(4'000'000 + ::getpid() % 100'000);
  start("bg", "sleep " + token + " & touch ../../.zorbu/jobs/bg/group; exit 0");
  EXPECT_EQ(wait_exit("bg"), "0");
  EXPECT_FALSE(fs::exists(dir("bg") / "group"));
  const std::string cmdline = "sleep" + std::string(1, '\0') + token + '\0';
  EXPECT_TRUE(eventually([&] {
    for (const auto& entry : fs::directory_iterator("/proc"))
      if (slurp(entry.path() / "cmdline") == cmdline) return false;
    return true;
  })) << "the background sleep survived";
}

TEST_F(JobsTest, DuplicateIdAnswersFalseAndLeavesTheFirstJobAlone) {
  start("dup", "sleep 0.3; echo first");
  EXPECT_EQ(start("dup", "echo second; exit 9"), (json{{"started", false}}));  // while running
  EXPECT_EQ(wait_exit("dup"), "0");
  EXPECT_EQ(start("dup", "echo third; exit 9"), (json{{"started", false}}));  // after the end
  EXPECT_EQ(slurp(dir("dup") / "cmd"), "sleep 0.3; echo first");
  EXPECT_EQ(slurp(dir("dup") / "log"), "first\n");
  EXPECT_EQ(slurp(dir("dup") / "exit"), "0");
}

TEST_F(JobsTest, StartThatCannotSpawnLogsTheReasonAndWrites127) {
  const fs::path missing = tmp / "no such dir";
  EXPECT_EQ(start("bad", "echo never", {{"cwd", missing.string()}}), (json{{"started", true}}));
  EXPECT_EQ(slurp(dir("bad") / "exit"), "127");
  EXPECT_EQ(slurp(dir("bad") / "log"),
            "cannot start in " + missing.string() + ": No such file or directory (os error 2)\n");
  EXPECT_TRUE(table->empty());
  // job.run answers the same start with the code.
  auto run = jobs::job_run(params("bad2", "echo never", {{"cwd", missing.string()}}), *table);
  EXPECT_EQ(run.value(), (json{{"exit_code", 127}}));
}

TEST_F(JobsTest, StartThatCannotMakeTheJobsFolderFails) {
  // "jobs" cannot be made: a file stands where the folder would be.
  put(base / ".zorbu", "");
  auto r = jobs::job_start(params("x"), table);
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
}

// A start that fails on a full disk leaves no job directory (which would read
// as a dead job and keep its id from ever starting) and no service record.
// The disk is a small file system mounted over the base directory in a mount
// namespace of one thread; each case leaves a number of its pages free, so
// the start runs out of room at a different step.
TEST_F(JobsTest, StartThatFailsOnAFullDiskLeavesNothingBehind) {
  struct Case {
    int free_pages;
    json extra;
    std::string error;
  } cases[] = {
      {0, json::object(), "No space left on device (os error 28)"},  // "cmd"
      {1, json::object(), "cannot write script " + (dir("full") / "cmd.sh").string() +
                              ": No space left on device (os error 28)"},  // "cmd.sh", then "exit"
      {3, {{"service", "web"}, {"port", 3000}}, "No space left on device (os error 28)"},  // "services.json"
  };
  bool mounted = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    for (const auto& c : cases) {
      if (::mount("tmpfs", base.c_str(), "tmpfs", 0, "size=64k") != 0) return;
      mounted = true;
      fs::create_directories(workspace);
      fs::create_directories(base / ".zorbu" / "jobs");
      {
        std::ofstream filler(base / "filler");
        const std::string page(4096, 'f');
        while (filler.write(page.data(), page.size()) && filler.flush()) {
        }
      }
      fs::resize_file(base / "filler", fs::file_size(base / "filler") - 4096 * static_cast<std::uintmax_t>(c.free_pages));
      auto r = jobs::job_start(params("full", "true", c.extra), table);
      EXPECT_EQ(r ? std::string("started") : r.error(), c.error) << c.free_pages;
      EXPECT_FALSE(fs::exists(dir("full"))) << c.free_pages;
      EXPECT_FALSE(fs::exists(base / ".zorbu" / "services.json")) << c.free_pages;
      EXPECT_EQ(jobs::job_exit(params("full")).value(), (json{{"exit_code", nullptr}}));
      EXPECT_TRUE(table->empty());
      ::umount2(base.c_str(), MNT_DETACH);
    }
  }).join();
  if (!mounted) GTEST_SKIP() << "no private mount namespace here";
}

// ---- parameters ------------------------------------------------------------------

TEST(JobParams, JobIds) {
  const std::string max(64, 'a');
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a1", true},       {"A-z_09", true}, {max, true},     {max + "a", false}, {"", false},
      {"a.b", false},     {"a/b", false},   {"a b", false},  {"é", false},       {"..", false},
  };
  for (const auto& c : cases) {
    auto r = jobs::validate_job_id(c.id);
    EXPECT_EQ(r.has_value(), c.ok) << c.id;
    if (!c.ok) {
      EXPECT_EQ(r.error(), "invalid job_id " + c.id);
    }
  }
  EXPECT_EQ(jobs::job_id_param(json{{"job_id", 5}}).error(), "missing job_id");
  EXPECT_EQ(jobs::job_id_param(json::object()).error(), "missing job_id");
}

TEST(JobParams, WorkspaceParent) {
  struct Case {
    json workspace;
    std::string result;  // base directory or error
    bool ok;
  } cases[] = {
      {"/a/b", "/a", true},      {"/a/b/", "/a", true},   {"/a/b/.", "/a", true},
      {"/a//b", "/a", true},     {"/a", "/", true},       {"rel", "", true},
      {"./rel", ".", true},      {"/", "workspace / has no parent", false},
      {"", "workspace  has no parent", false},             {5, "missing workspace", false},
      {nullptr, "missing workspace", false},
  };
  for (const auto& c : cases) {
    auto r = jobs::resolve_workspace(json{{"workspace", c.workspace}});
    if (c.ok)
      EXPECT_EQ(r.value_or("<error>").string(), c.result) << c.workspace;
    else
      EXPECT_EQ(r.error(), c.result) << c.workspace;
  }
}

TEST(JobParams, SpecErrorsComeInOrder) {
  const json good{{"workspace", "/w/main"}, {"job_id", "j"}, {"command", "true"}};
  auto with = [&](json patch) {
    json p = good;
    for (auto& [k, v] : patch.items()) v.is_null() ? (void)p.erase(k) : (void)(p[k] = v);
    return p;
  };
  struct Case {
    json params;
    std::string error;
  } cases[] = {
      {with({{"workspace", nullptr}, {"job_id", nullptr}}), "missing workspace"},
      {with({{"workspace", "/"}, {"job_id", "bad id"}}), "workspace / has no parent"},
      {with({{"job_id", "bad id"}, {"command", nullptr}}), "invalid job_id bad id"},
      {with({{"command", 7}}), "missing command"},
      {with({{"callback", {{"base_url", "http://x"}}}}), "bad callback: missing field `token`"},
      {with({{"service", "web"}, {"port", 70000}}), "invalid port 70000"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::parse_job_spec(c.params).error(), c.error) << c.params;

  auto spec = jobs::parse_job_spec(with({{"port", 80}, {"env", {{"A", "1"}}}})).value();
  EXPECT_EQ(spec.workspace, "/w");
  EXPECT_EQ(spec.cwd, "/w/main");
  EXPECT_FALSE(spec.port) << "a port without a service is ignored";
  EXPECT_EQ(spec.env, (json{{"A", "1"}}));
  for (json port : {json("80"), json(-1), json(80.5)})
    EXPECT_FALSE(jobs::parse_job_spec(with({{"service", "web"}, {"port", port}})).value().port) << port;
  EXPECT_FALSE(jobs::parse_job_spec(with({{"service", ""}})).value().service);
  spec = jobs::parse_job_spec(with({{"service", "web"}, {"port", 65535}, {"cwd", "/elsewhere"}})).value();
  EXPECT_EQ(spec.port, 65535);
  EXPECT_EQ(spec.cwd, "/elsewhere");
}

TEST_F(JobsTest, PortAboveRangeFailsBeforeAnythingIsWritten) {
  auto r = jobs::job_start(params("p", "true", {{"service", "web"}, {"port", 70000}}), table);
  EXPECT_EQ(r.error(), "invalid port 70000");
  EXPECT_FALSE(fs::exists(base / ".zorbu"));
}

TEST(JobParams, PortVariableNames) {
  struct Case {
    std::string service;
    std::optional<std::string> name;
  } cases[] = {
      {"web-api", "WEB_API_PORT"}, {"Api2", "API2_PORT"}, {"2fa", std::nullopt}, {"", std::nullopt},
      {"中文", "___PORT"},          {"é", "__PORT"},       {"a.b c", "A_B_C_PORT"},
  };
  for (const auto& c : cases) EXPECT_EQ(jobs::port_env_name(c.service), c.name) << c.service;
}

TEST(JobParams, PortVariablesLaterServicesWin) {
  userenv::EnvList env{{"PATH", "/bin"}, {"PORT", "1"}};
  jobs::apply_port_vars(env, {{"web", 3000}, {"2fa", 7000}, {"db", 5432}, {"WEB", 4000}}, std::string("web"));
  EXPECT_EQ(env, (userenv::EnvList{{"PATH", "/bin"}, {"PORT", "3000"}, {"WEB_PORT", "4000"}, {"DB_PORT", "5432"}}));
}

// ---- tail and grep ---------------------------------------------------------------

// The plain reading: the whole file, lossy, split, the last n lines.
std::vector<std::string> reference_tail(const std::string& bytes, size_t n) {
  std::string text = common::lossy_utf8(bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<long>(n));
  return lines;
}

TEST(TailLines, MatchesPlainReading) {
  TempDir tmp;
  std::mt19937 rng(7);
  auto lines_of = [&](size_t count, size_t max_len, std::string_view eol) {
    std::string out;
    for (size_t i = 0; i < count; ++i) {
      out += std::to_string(i) + ":" + std::string(rng() % max_len, 'x');
      out += eol;
    }
    return out;
  };
  // A "\r\n" whose "\r" is the last byte of a 64 KiB chunk read from the end.
  std::string split_crlf = std::string(65536 * 2 - 1 - 10, 'a') + "\r\n" + "tail-line\r";
  split_crlf.resize(split_crlf.size() - 1);
  split_crlf = std::string(65536 - 10, 'b') + "\n" + split_crlf;
  split_crlf += "\r\n";

  struct Case {
    std::string name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"only line feeds", "\n\n\n"},
      {"no final line feed", "one\ntwo\nthree"},
      {"crlf", "a\r\nb\r\nc\r\n"},
      {"lone cr kept", "a\rb\nc\r"},
      {"short lines across chunks", lines_of(40000, 20, "\n")},
      {"crlf across chunks", lines_of(20000, 30, "\r\n")},
      {"long lines", lines_of(12, 70000, "\n")},
      {"one line over a chunk, no line feed", std::string(200000, 'z')},
      {"split crlf at a chunk border", split_crlf},
      {"invalid utf-8", "ok\n\xff\xfe bad\n\xe4\xb8\xad\xe6\x96\x87\n"},
      // Cut sequences just before and after line feeds, and multi-byte text
      // split by the 64 KiB chunks.
      {"sequences cut at line feeds", "\xe4\xb8\n\xad\xe6\n\x96\x87x\n\xf0\x9f\r\n\x98"},
      {"multi-byte text across chunks", [] {
         std::string out;
         for (int i = 0; i < 30000; ++i) out += i % 5 == 0 ? "\xe4\xb8\xad\xe6\x96\n" : "\xe4\xb8\xad\xe6\x96\x87 ok\n";
         return out;
       }()},
  };
  // job.tail's text is those lines, each ended by a bare line feed.
  const fs::path log = jobs::job_dir(tmp.path(), "t") / "log";
  fs::create_directories(log.parent_path());
  for (const auto& c : cases) {
    put(log, c.bytes);
    for (size_t n : {0, 1, 2, 3, 100, 5000, 100000}) {
      const auto expected = reference_tail(c.bytes, n);
      EXPECT_EQ(jobs::tail_lines(log, n), expected) << c.name << " n=" << n;
      std::string joined;
      for (const auto& line : expected) joined += line + "\n";
      EXPECT_EQ(jobs::job_tail({{"workspace", (tmp / "ws").string()}, {"job_id", "t"}, {"lines", n}}).value().at("text"),
                joined)
          << c.name << " n=" << n;
    }
  }
  EXPECT_TRUE(jobs::tail_lines(tmp / "missing", 10).empty());
}

TEST_F(JobsTest, TailRepliesAndGrep) {
  std::string log;
  for (int i = 0; i < 50; ++i) log += (i % 10 == 0 ? "ERROR Ä " : "info ") + std::to_string(i) + "\r\n";
  log += "last Error without line feed";
  put(dir("t") / "log", log);
  auto tail = [&](json extra) {
    json p{{"workspace", workspace.string()}, {"job_id", "t"}};
    p.update(extra);
    return jobs::job_tail(p).value().at("text").get<std::string>();
  };
  EXPECT_EQ(tail({{"lines", 2}}), "info 49\nlast Error without line feed\n");
  EXPECT_EQ(tail({{"lines", 0}}), "");
  EXPECT_EQ(tail({{"lines", 0}, {"grep", "error"}}), "");
  EXPECT_EQ(tail({{"lines", 2}, {"grep", "  error "}}), "last Error without line feed\n");
  EXPECT_EQ(tail({{"lines", 2}, {"grep", " \t"}}), "info 49\nlast Error without line feed\n");  // blank: no grep
  EXPECT_EQ(tail({{"lines", 3}, {"grep", "ä"}}), "ERROR Ä 40\n");                                // full lower-casing
  // Only the last 4 x lines are searched: more matches lie further back.
  EXPECT_EQ(tail({{"lines", 3}, {"grep", "error"}}), "ERROR Ä 40\nlast Error without line feed\n");
  EXPECT_EQ(tail({{"lines", 20}, {"grep", "ERROR"}}),
            "ERROR Ä 0\nERROR Ä 10\nERROR Ä 20\nERROR Ä 30\nERROR Ä 40\nlast Error without line feed\n");
  EXPECT_EQ(std::ranges::count(tail({{"lines", "5"}}), '\n'), 51) << "lines of the wrong type mean 100";
  EXPECT_EQ(tail({{"job_id", "none"}}), "");
  EXPECT_EQ(jobs::job_tail(json{{"workspace", workspace.string()}}).error(), "missing job_id");
}

// ---- list, exit, meta ----------------------------------------------------------------

TEST_F(JobsTest, ListWithoutJobsFolderIsEmpty) { EXPECT_EQ(list(), (json{{"jobs", json::array()}})); }

TEST_F(JobsTest, ListStatesAndCommands) {
  start("b-running", "sleep 30");
  start("a-done", "exit 4");
  wait_exit("a-done");
  put(dir("c-dead") / "cmd", "first line\r\nsecond");
  put(dir("d-bad-exit") / "exit", "four");
  put(dir("e-long") / "cmd", std::string(150, 'x') + std::string(60, 'y') + "\xe4\xb8\xad");
  put(dir("f-spaced-exit") / "exit", " -1\n");
  put(dir("g-file"), "a plain file is no job");
  // An entry whose exit holds no number still reads running.
  put(dir("b-running") / "exit", "soon");

  json rows = list().at("jobs");
  ASSERT_EQ(rows.size(), 6u) << rows;
  auto row = [&](size_t i) { return rows[i]; };
  EXPECT_EQ(row(0), (json{{"job_id", "a-done"}, {"state", "done"}, {"exit_code", 4}, {"cmd", "exit 4"}}));
  EXPECT_EQ(row(1), (json{{"job_id", "b-running"}, {"state", "running"}, {"exit_code", nullptr}, {"cmd", "sleep 30"}}));
  EXPECT_EQ(row(2), (json{{"job_id", "c-dead"}, {"state", "dead"}, {"exit_code", nullptr}, {"cmd", "first line"}}));
  EXPECT_EQ(row(3), (json{{"job_id", "d-bad-exit"}, {"state", "dead"}, {"exit_code", nullptr}, {"cmd", ""}}));
  EXPECT_EQ(row(4).at("cmd"), std::string(150, 'x') + std::string(50, 'y'));
  EXPECT_EQ(row(5).at("exit_code"), -1);
  kill("b-running");
}

TEST_F(JobsTest, ExitAndMeta) {
  put(dir("m1") / "port", " +80\n");
  put(dir("m1") / "service", "web\n");
  put(dir("m1") / "cmd", "npm start\n");
  put(dir("m1") / "exit", "0");
  put(dir("m2") / "port", "70000");
  put(dir("m2") / "service", "\xff");
  auto meta = jobs::job_meta(json{{"workspace", workspace.string()}, {"job_ids", {"m2", "m1", "none"}}}).value();
  EXPECT_EQ(meta, (json{{"jobs",
                         {{{"job_id", "m2"}, {"port", nullptr}, {"service", nullptr}, {"cmd", nullptr}},
                          {{"job_id", "m1"}, {"port", 80}, {"service", "web\n"}, {"cmd", "npm start\n"}},
                          {{"job_id", "none"}, {"port", nullptr}, {"service", nullptr}, {"cmd", nullptr}}}}}));
  auto meta_error = [&](json ids) {
    return jobs::job_meta(json{{"workspace", workspace.string()}, {"job_ids", ids}}).error();
  };
  EXPECT_EQ(meta_error("m1"), "missing job_ids");
  EXPECT_EQ(meta_error({"m1", 3}), "job_ids must be strings");
  EXPECT_EQ(meta_error({"m1", "a.b"}), "invalid job_id a.b");

  auto exit_of = [&](std::string id) { return jobs::job_exit(json{{"workspace", workspace.string()}, {"job_id", id}}); };
  EXPECT_EQ(exit_of("m1").value(), (json{{"exit_code", 0}}));
  EXPECT_EQ(exit_of("m2").value(), (json{{"exit_code", nullptr}}));
  for (auto [text, code] : {std::pair{"2147483647", json(2147483647)}, {"2147483648", json(nullptr)},
                            {"-2147483648", json(-2147483648LL)}, {"1 2", json(nullptr)}, {"", json(nullptr)}}) {
    put(dir("m3") / "exit", text);
    EXPECT_EQ(exit_of("m3").value().at("exit_code"), code) << text;
  }
}

// A job may put anything in place of its own files. A FIFO or a device there
// reads as a missing file: each reader answers at once and reads no endless
// stream.
TEST_F(JobsTest, ReadersOfJobFilesTakeOnlyABoundedPartOfRegularFiles) {
  struct Kind {
    std::string name;
    std::function<void(const fs::path&)> make;
  } kinds[] = {
      {"fifo without writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  // The call on a thread of its own: a hang fails the test instead of blocking it.
  auto within = [](auto call) -> std::optional<json> {
    auto done = std::make_shared<std::promise<json>>();
    auto answer = done->get_future();
    std::thread([done, call] {
      auto r = call();
      done->set_value(r ? *r : json("error: " + r.error()));
    }).detach();
    if (answer.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return answer.get();
  };
  for (const auto& kind : kinds) {
    const std::string id = "j" + std::to_string(&kind - kinds);
    fs::create_directories(dir(id));
    for (const char* file : {"cmd", "service", "port", "log", "exit"}) kind.make(dir(id) / file);
    const json ids{{"workspace", workspace.string()}, {"job_id", id}};
    EXPECT_EQ(within([ids] { return jobs::job_tail(ids); }), (json{{"text", ""}})) << kind.name;
    EXPECT_EQ(within([ids] { return jobs::job_exit(ids); }), (json{{"exit_code", nullptr}})) << kind.name;
    EXPECT_EQ(within([ids, t = table] { return jobs::job_list(ids, *t); }),
              (json{{"jobs", {{{"job_id", id}, {"state", "dead"}, {"exit_code", nullptr}, {"cmd", ""}}}}}))
        << kind.name;
    EXPECT_EQ(within([ids] { return jobs::job_meta({{"workspace", ids["workspace"]}, {"job_ids", {ids["job_id"]}}}); }),
              (json{{"jobs", {{{"job_id", id}, {"port", nullptr}, {"service", nullptr}, {"cmd", nullptr}}}}}))
        << kind.name;
    // The kill records 137 in place of whatever "exit" was.
    EXPECT_EQ(within([ids, t = table] { return jobs::job_kill(ids, *t); }), json::object()) << kind.name;
    EXPECT_EQ(slurp(dir(id) / "exit"), "137") << kind.name;
    fs::remove_all(dir(id));
  }
  // Regular files are read up to a bound: the tail of a log looks no further
  // back than it for line feeds, and a text file over it reads as unreadable.
  fs::create_directories(dir("big"));
  for (const char* file : {"cmd", "log"}) {
    std::ofstream(dir("big") / file) << "first\n";
    fs::resize_file(dir("big") / file, 64 << 20);  // sparse: no line feed after the first
  }
  const json ids{{"workspace", workspace.string()}, {"job_id", "big"}};
  const std::string text = jobs::job_tail(ids).value().at("text");
  EXPECT_EQ(text.size(), jobs::kJobTextLimit + 1);
  EXPECT_EQ(text.find("first"), std::string::npos);
  EXPECT_EQ(jobs::job_meta({{"workspace", workspace.string()}, {"job_ids", {"big"}}}).value().at("jobs")[0].at("cmd"),
            nullptr);
  EXPECT_EQ(list().at("jobs")[0].at("cmd"), "first") << "the first line of a big command";
}

// ---- kill and job.run -------------------------------------------------------------

TEST_F(JobsTest, KillEndsARunningJobWith137) {
  start("k", "echo $$ > pid; sleep 30");
  ASSERT_TRUE(eventually([&] { return !slurp(workspace / "pid").empty() && slurp(workspace / "pid") != "<missing>"; }));
  EXPECT_EQ(kill("k"), json::object());
  EXPECT_FALSE(table->contains(dir("k")));
  EXPECT_EQ(slurp(dir("k") / "exit"), "137");
  EXPECT_EQ(list().at("jobs")[0].at("state"), "done");
}

// 137 is recorded for a tree that is gone: when job.kill answers, none of
// its processes runs any more, even those of a job that went after its
// keeper first.
TEST_F(JobsTest, KillAnswersOnceEveryProcessOfTheJobHasEnded) {
  const std::string token = std::to_string(4'100'000 + ::getpid() % 100'000);
  start("k", "setsid sleep " + token + " & sleep " + token + " & kill -STOP $PPID; kill -KILL $PPID; touch ready; wait");
  ASSERT_TRUE(eventually([&] { return fs::exists(workspace / "ready"); }));
  EXPECT_EQ(kill("k"), json::object());
  const std::string cmdline = "sleep" + std::string(1, '\0') + token + '\0';
  for (const auto& entry : fs::directory_iterator("/proc")) {
    if (slurp(entry.path() / "cmdline") != cmdline) continue;
    const std::string stat = slurp(entry.path() / "stat");
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z") << "still running: " << entry.path();
  }
  EXPECT_EQ(slurp(dir("k") / "exit"), "137");
}

// Jobs are waited for by threads kept between jobs: running ones must not
// hold up the end of others started after them, nor the waiting of one
// started again after a run of short ones.
TEST_F(JobsTest, ShortJobsEndWhileLongOnesRun) {
  for (const char* id : {"long1", "long2", "long3"}) start(id, "sleep 30");
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 4; ++i) {
      const std::string id = "short" + std::to_string(round) + std::to_string(i);
      start(id, "exit " + std::to_string(i));
      EXPECT_EQ(wait_exit(id), std::to_string(i));
    }
    start("long-again" + std::to_string(round), "sleep 30");
  }
  for (const char* id : {"long1", "long2", "long3", "long-again0", "long-again1"}) {
    EXPECT_EQ(kill(id), json::object());
    EXPECT_EQ(slurp(dir(id) / "exit"), "137") << id;
  }
}

TEST_F(JobsTest, KillOfAFinishedJobKeepsItsCode) {
  start("k", "exit 5");
  wait_exit("k");
  EXPECT_EQ(kill("k"), json::object());
  EXPECT_EQ(slurp(dir("k") / "exit"), "5");
}

TEST_F(JobsTest, KillWithoutDirectoryOrEntry) {
  // No directory: nothing happens, not even the callback check.
  EXPECT_EQ(kill("ghost", {{"callback", "malformed"}}), json::object());
  EXPECT_FALSE(fs::exists(dir("ghost")));
  // A directory without "exit" and without an entry (stopped earlier) gets 137.
  put(dir("stopped") / "cmd", "x");
  EXPECT_EQ(kill("stopped"), json::object());
  EXPECT_EQ(slurp(dir("stopped") / "exit"), "137");
  // A malformed callback is refused after the kill.
  put(dir("stopped2") / "cmd", "x");
  auto r = jobs::job_kill(json{{"workspace", workspace.string()}, {"job_id", "stopped2"}, {"callback", 5}}, *table);
  EXPECT_EQ(r.error(), "bad callback: invalid type: integer `5`, expected struct Callback");
  EXPECT_EQ(slurp(dir("stopped2") / "exit"), "137");
}

TEST_F(JobsTest, RunWaitsForTheCode) {
  auto r = jobs::job_run(params("r1", "echo hi; exit 6"), *table);
  EXPECT_EQ(r.value(), (json{{"exit_code", 6}}));
  EXPECT_EQ(slurp(dir("r1") / "log"), "hi\n");
  EXPECT_EQ(jobs::job_run(params("r1", "true"), *table).error(), "job r1 already exists");
}

TEST_F(JobsTest, RunTimeOutLeavesNoExitAndReadsDead) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = jobs::job_run(params("slow", "sleep 30", {{"timeout_sec", 0}}), *table);
  EXPECT_EQ(r.error(), "command timed out after 0s");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_TRUE(table->empty());
  EXPECT_FALSE(fs::exists(dir("slow") / "exit"));
  EXPECT_EQ(list().at("jobs")[0].at("state"), "dead");
}

TEST_F(JobsTest, RunEndedByKillAnswers137) {
  std::thread killer([&] {
    ASSERT_TRUE(eventually([&] { return table->contains(dir("victim")); }));
    kill("victim");
  });
  auto r = jobs::job_run(params("victim", "sleep 30"), *table);
  killer.join();
  EXPECT_EQ(r.value(), (json{{"exit_code", 137}}));
}

// ---- table queries ------------------------------------------------------------

TEST_F(JobsTest, TableQueriesSeeStates) {
  start("q1", "sleep 30");
  start("q2", "sleep 30");
  EXPECT_EQ(table->count_running(), 2u);
  EXPECT_TRUE(table->has_running_under(base));
  EXPECT_FALSE(table->has_running_under(workspace));
  auto stopping = table->mark(dir("q1"), jobs::EntryState::Stopping);
  ASSERT_TRUE(stopping);
  EXPECT_TRUE(table->mark(dir("q2"), jobs::EntryState::Killed));
  EXPECT_EQ(table->count_running(), 0u);
  EXPECT_FALSE(table->empty()) << "killed and stopping entries still count";
  EXPECT_FALSE(table->has_running_under(base));
  EXPECT_FALSE(table->mark(dir("none"), jobs::EntryState::Killed));
  EXPECT_FALSE(table->contains(dir("none")));
  // Ended by someone else: a Stopping end writes nothing, a Killed one 137.
  stopping->terminate();
  table->mark(dir("q2"), jobs::EntryState::Killed)->terminate();
  ASSERT_TRUE(eventually([&] { return table->empty(); }));
  EXPECT_FALSE(fs::exists(dir("q1") / "exit"));
  EXPECT_EQ(slurp(dir("q2") / "exit"), "137");
}

}  // namespace
