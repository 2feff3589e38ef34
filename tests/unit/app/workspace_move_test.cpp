#include "app/workspace_move.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "common/files.hpp"
#include "link/rpc.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}
std::string get(const fs::path& file) { return common::read_file(file).value_or("(unreadable)"); }

std::string move_text(const fs::path& from, const fs::path& to) {
  auto moved = lib::move_dir(from, to);
  return moved ? "ok" : moved.error().text();
}

// A workspace root with one workspace, a settings store pointing at it, a
// host with its gate and a hub.
struct Fixture {
  TempDir dir;
  fs::path root = dir / "root";
  std::shared_ptr<settings::Store> store;
  std::shared_ptr<host::Host> host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
  std::shared_ptr<state::Hub> hub;
  std::atomic<int> daemon_stops = 0;
  lib::WorkspaceMoveContext context;

  explicit Fixture(fs::path settings_file = {}) {
    put(root / "app" / "main.txt", "hello");
    if (settings_file.empty()) settings_file = dir / "data" / "settings.json";
    auto s = settings::defaults();
    s.workspace_root = root;
    store = std::make_shared<settings::Store>(settings_file, s, std::nullopt);
    hub = state::make_hub(nullptr, {}, root);
    context.settings = store;
    context.hub = hub;
    context.deps.host = host;
    context.deps.table_is_empty = [] { return true; };
    context.deps.stop_all_daemons = [this] { ++daemon_stops; };
  }
  fs::path saved_root() const { return settings::snapshot(*store).workspace_root; }
  std::string move(const std::string& to) {
    auto done = lib::workspace_move(to, context);
    return done ? "ok" : done.error();
  }
};

TEST(MoveDir, Outcomes) {
  TempDir t;
  const std::string not_a_dir = common::os_error_text(ENOTDIR);
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;  // given the test folder
    std::string from, to;
    std::string reply;
    bool data_at_target;
  };
  std::vector<Case> cases = {
      {"same path with a trailing '/'", nullptr, "w", "w/", "ok", true},
      {"same path through '.'", nullptr, "w", "./w/.", "ok", true},
      {"target inside", nullptr, "w", "w/sub", "TARGET_INSIDE_WORKSPACE", false},
      {"sibling whose name starts with the source's", nullptr, "w", "w2", "ok", true},
      {"empty target folder is replaced", [](const fs::path& d) { fs::create_directories(d / "t"); }, "w", "t", "ok",
       true},
      {"target with one file", [](const fs::path& d) { put(d / "t" / "x", "x"); }, "w", "t", "TARGET_NOT_EMPTY", false},
      {"target a file", [](const fs::path& d) { put(d / "t", "x"); }, "w", "t", not_a_dir, false},
      {"missing parents are created", nullptr, "w", "a/b/c/t", "ok", true},
      {"target inside through a link",
       [](const fs::path& d) { fs::create_directory_symlink(d / "w", d / "alias"); }, "w", "alias/sub",
       "TARGET_INSIDE_WORKSPACE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    put(d / "w" / "app" / "f", "data");
    if (c.prepare) c.prepare(d.path());
    EXPECT_EQ(move_text(d / c.from, d / c.to), c.reply);
    fs::path to = d / c.to;
    EXPECT_EQ(fs::exists(to / "app" / "f"), c.data_at_target);
    if (c.reply != "ok") {
      EXPECT_EQ(get(d / "w" / "app" / "f"), "data") << "the source stays";
    }
  }
}

TEST(MoveDir, MissingSourceCreatesTheTarget) {
  TempDir d;
  auto moved = lib::move_dir(d / "none", d / "a" / "t");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, lib::MoveOutcome::CreatedTarget);
  EXPECT_TRUE(fs::is_directory(d / "a" / "t"));
  EXPECT_FALSE(fs::exists(d / "none"));
}

// A rename refused for any reason but another file system is the answer:
// no copy starts (which would empty the source it then cannot remove).
TEST(MoveDir, RenameRefusedForAnotherReasonIsNotCopied) {
  TempDir d;
  put(d / "p" / "w" / "f", "data");
  // An immutable parent refuses the rename even to root.
  int fd = ::open((d / "p").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
             (flags |= FS_IMMUTABLE_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  if (!set) {
    ::close(fd);
    GTEST_SKIP() << "no immutable flag here";
  }
  auto moved = lib::move_dir(d / "p" / "w", d / "t");
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), common::os_error_text(EPERM));
  EXPECT_EQ(get(d / "p" / "w" / "f"), "data");
  EXPECT_FALSE(fs::exists(d / "t"));
}

// A real second file system: the rename fails with EXDEV and the tree is
// copied, links as links, modes kept, a FIFO recreated, a socket skipped.
TEST(MoveDir, AcrossFileSystems) {
  TempDir src_area;
  std::string templ = "/dev/shm/zorbu-move.XXXXXX";
  ASSERT_TRUE(::mkdtemp(templ.data()));
  fs::path shm = templ;
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{shm};
  struct stat a {}, b {};
  ASSERT_EQ(::stat(src_area.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(shm.c_str(), &b), 0);
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "temporary folder and /dev/shm share a file system";

  fs::path w = src_area / "w";
  put(w / "app" / "main.txt", "hello");
  put(w / "app" / "run.sh", "#!/bin/sh\n");
  fs::permissions(w / "app" / "run.sh", fs::perms(0751));
  fs::create_directories(w / "locked");
  put(w / "locked" / "inner", "in");
  fs::permissions(w / "locked", fs::perms(0555));
  fs::create_symlink("app/main.txt", w / "file-link");
  fs::create_directory_symlink("app", w / "dir-link");
  fs::create_symlink("/nowhere/at/all", w / "dangling");
  // A link that loops back to the root must be copied as a link, not followed.
  fs::create_directory_symlink("..", w / "app" / "up");
  ASSERT_EQ(::mkfifo((w / "pipe").c_str(), 0640), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = (w / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);

  fs::path to = shm / "moved" / "w";
  auto moved = lib::move_dir(w, to);
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(*moved, lib::MoveOutcome::Moved);
  EXPECT_FALSE(fs::exists(w)) << "the source is removed after a full copy";
  EXPECT_EQ(get(to / "app" / "main.txt"), "hello");
  EXPECT_EQ(fs::status(to / "app" / "run.sh").permissions(), fs::perms(0751));
  EXPECT_EQ(fs::status(to / "locked").permissions(), fs::perms(0555));
  EXPECT_EQ(get(to / "locked" / "inner"), "in");
  for (auto [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"file-link", "app/main.txt"}, {"dir-link", "app"}, {"dangling", "/nowhere/at/all"}, {"app/up", ".."}}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(fs::is_symlink(to / name));
    EXPECT_EQ(fs::read_symlink(to / name), text);
  }
  EXPECT_EQ(get(to / "file-link"), "hello");
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(to / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "sock")));
  fs::permissions(to / "locked", fs::perms(0755));
}

TEST(WorkspaceMove, MovesSavesAndPointsTheHubAtTheNewRoot) {
  Fixture f;
  fs::path target = f.dir / "elsewhere" / "root";
  EXPECT_EQ(f.move(target.string()), "ok");
  EXPECT_EQ(get(target / "app" / "main.txt"), "hello");
  EXPECT_FALSE(fs::exists(f.root));
  EXPECT_EQ(f.saved_root(), target);
  EXPECT_EQ(state::workspace_root(*f.hub), target);
  auto reread = settings::load_settings(f.store->path());
  EXPECT_EQ(settings::snapshot(*reread).workspace_root, target);
  EXPECT_EQ(f.daemon_stops, 1);
  EXPECT_FALSE(f.host->gate->counts().moving);
}

TEST(WorkspaceMove, SameRootStillStopsDaemonsAndSaves) {
  Fixture f;
  fs::remove(f.store->path());
  EXPECT_EQ(f.move(f.root.string() + "/"), "ok");
  EXPECT_EQ(get(f.root / "app" / "main.txt"), "hello");
  EXPECT_EQ(f.daemon_stops, 1);
  EXPECT_TRUE(fs::exists(f.store->path())) << "settings.json is rewritten";
}

TEST(WorkspaceMove, MissingSourceRootCreatesTheTarget) {
  Fixture f;
  fs::remove_all(f.root);
  fs::path target = f.dir / "new";
  EXPECT_EQ(f.move(target.string()), "ok");
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(f.saved_root(), target);
}

TEST(WorkspaceMove, RefusalsChangeNothing) {
  Fixture f;
  put(f.dir / "full" / "x", "x");
  for (auto [to, reply] : std::vector<std::pair<fs::path, std::string>>{
           {f.root / "sub", "TARGET_INSIDE_WORKSPACE"}, {f.dir / "full", "TARGET_NOT_EMPTY"}}) {
    SCOPED_TRACE(to);
    EXPECT_EQ(f.move(to.string()), reply);
    EXPECT_EQ(f.saved_root(), f.root);
    EXPECT_EQ(state::workspace_root(*f.hub), f.root);
    EXPECT_EQ(get(f.root / "app" / "main.txt"), "hello");
    EXPECT_FALSE(f.host->gate->counts().moving);
  }
}

TEST(WorkspaceMove, BusyWhileAJobOrACallOrAnotherMove) {
  Fixture f;
  fs::path target = f.dir / "t";
  bool has_job = true;
  f.context.deps.table_is_empty = [&] { return !has_job; };
  EXPECT_EQ(f.move(target.string()), "WORKSPACE_BUSY");
  EXPECT_EQ(f.daemon_stops, 0) << "no daemon is touched when the move may not begin";
  has_job = false;
  {
    auto pass = gate::enter(*f.host->gate);
    ASSERT_TRUE(pass);
    EXPECT_EQ(f.move(target.string()), "WORKSPACE_BUSY");
  }
  // A second move asked while the first runs.
  std::string second;
  f.context.deps.stop_all_daemons = [&] {
    if (second.empty()) second = f.move((f.dir / "t2").string());
  };
  EXPECT_EQ(f.move(target.string()), "ok");
  EXPECT_EQ(second, "WORKSPACE_BUSY");
  EXPECT_EQ(f.saved_root(), target);
  EXPECT_FALSE(fs::exists(f.dir / "t2"));
}

TEST(WorkspaceMove, RemoteCallDuringAMoveIsRefused) {
  Fixture f;
  rpc::RpcResult during = json(nullptr);
  f.context.deps.stop_all_daemons = [&] { during = rpc::dispatch_rpc("info", json(nullptr), f.root, f.host); };
  EXPECT_EQ(f.move((f.dir / "t").string()), "ok");
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error(), "WORKSPACE_MOVING");
  EXPECT_TRUE(rpc::dispatch_rpc("info", json(nullptr), f.dir / "t", f.host)) << "admitted after the move";
}

// Moves racing each other: whichever wins, the saved root holds the data.
TEST(WorkspaceMove, OverlappingMovesKeepDataAndSettingsTogether) {
  Fixture f;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&f, round, i] { (void)f.move((f.dir / ("r" + std::to_string(round) + "-" + std::to_string(i))).string()); });
    for (auto& t : threads) t.join();
    ASSERT_EQ(get(f.saved_root() / "app" / "main.txt"), "hello") << "round " << round;
  }
}

TEST(WorkspaceMove, FailedSaveMovesTheDataBack) {
  TempDir holder;
  // The settings folder is a regular file: the save fails, even for root.
  put(holder / "data", "not a folder");
  Fixture f(holder / "data" / "settings.json");
  fs::path target = f.dir / "t";
  std::string reply = f.move(target.string());
  EXPECT_NE(reply, "ok");
  EXPECT_EQ(f.saved_root(), f.root);
  EXPECT_EQ(get(f.root / "app" / "main.txt"), "hello") << "the data is back under the saved root";
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(state::workspace_root(*f.hub), f.root);
  EXPECT_FALSE(f.host->gate->counts().moving);
}

TEST(WorkspaceMove, PageCommand) {
  Fixture f;
  auto dispatcher = std::make_shared<commands::Dispatcher>();
  auto context = std::make_shared<lib::WorkspaceMoveContext>(f.context);
  lib::add_workspace_commands(*dispatcher, context);
  fs::path target = f.dir / "paged";
  std::promise<commands::Reply> got;
  ASSERT_TRUE(dispatcher->dispatch("workspace_move", json{{"path", target.string()}},
                                   [&](commands::Reply r) { got.set_value(std::move(r)); }));
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(fut.get(), commands::Reply("null"));
  EXPECT_EQ(f.saved_root(), target);
}

}  // namespace
