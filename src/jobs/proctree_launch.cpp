// Starting a tree: the keeper is spawned from one long-lived thread, handed
// its descriptors, and asked to start the target.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "jobs/proctree_internal.hpp"

namespace proctree {

using common::UniqueFd;
namespace pt = keeper;

namespace {

std::string errno_text(int code) { return common::os_error_text(code); }

// Sources of the keeper's descriptors sit above the keeper's own numbers, so
// placing them there never overwrites one that is still to be placed.
std::expected<UniqueFd, int> raised(UniqueFd fd) {
  if (!fd || fd.get() >= pt::kKeeperFdCount) return fd;
  UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, pt::kKeeperFdCount));
  if (!copy) return std::unexpected(errno);
  return copy;
}

// One null device for every standard handle left empty; -1 where it
// cannot be had (then each start fails with that).
int null_fd() {
  static const int fd = [] {
    auto null = raised(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    return null ? null->release() : -1;
  }();
  return fd;
}

// Keepers are spawned from one thread that lives as long as the program: a
// keeper's parent-death signal follows the thread that started it.
class Launcher {
 public:
  void run(const std::function<void()>& work) {
    std::lock_guard serial(callers_);
    std::unique_lock lock(mutex_);
    if (!started_) {
      std::thread([this] { loop(); }).detach();
      started_ = true;
    }
    work_ = &work;
    done_ = false;
    wake_.notify_one();
    finished_.wait(lock, [&] { return done_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return work_ != nullptr; });
      const auto* work = std::exchange(work_, nullptr);
      lock.unlock();
      (*work)();
      lock.lock();
      done_ = true;
      finished_.notify_all();
    }
  }

  std::mutex callers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  const std::function<void()>* work_ = nullptr;
  bool done_ = false;
  bool started_ = false;
};

Launcher& launcher() {
  static auto* instance = new Launcher;  // its thread outlives static destruction
  return *instance;
}

struct Keeper {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// Spawns a keeper on the launcher thread with `fds` as its descriptors 0 to
// 6 (-1: left closed). An errno.
std::expected<Keeper, int> start_keeper(const int (&fds)[pt::kKeeperFdCount], const std::vector<std::string>& args) {
  std::string path = pt::keeper_path().string();
  std::vector<char*> argv{path.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* no_env[] = {nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int placed = 0;
  for (; placed < pt::kKeeperFdCount && fds[placed] >= 0; ++placed)
    posix_spawn_file_actions_adddup2(&actions, fds[placed], placed);
  // Every other descriptor closed, also an optional one left empty.
  posix_spawn_file_actions_addclosefrom_np(&actions, placed);
  // A session of its own: away from the program's terminal and group.
  pt::SpawnAttr attr(POSIX_SPAWN_SETSID);

  std::expected<Keeper, int> result = std::unexpected(0);
  launcher().run([&] {
    pid_t pid = -1;
    if (int err = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv.data(), no_env); err != 0) {
      result = std::unexpected(err);
      return;
    }
    // Not reaped yet, so the pid cannot have been reused.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      result = std::unexpected(errno);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return;
    }
    result = Keeper{pid, std::move(pidfd)};
  });
  posix_spawn_file_actions_destroy(&actions);
  return result;
}

// A memory file holding `data`, read from its start by whoever gets it.
std::expected<UniqueFd, int> env_memory_file(std::string_view data) {
  UniqueFd fd(::memfd_create("zorbu-env", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(errno);
  if (!common::write_all(fd.get(), data)) return std::unexpected(errno);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return raised(std::move(fd));
}

}  // namespace

void init_process() {
  ::signal(SIGPIPE, SIG_IGN);
  // A program started with a closed standard handle would hand out 0-2 to
  // its own pipes; a child could then write into them by accident.
  for (;;) {
    int fd = ::open("/dev/null", O_RDWR);
    if (fd < 0) break;
    if (fd > 2) {
      ::close(fd);
      break;
    }
  }
}

bool read_report(int fd, pt::Report& report) {
  std::string bytes;
  if (!common::read_all(fd, bytes, sizeof report) || bytes.size() != sizeof report) return false;
  std::memcpy(&report, bytes.data(), sizeof report);
  return true;
}

class Spawner {
 public:
  static std::expected<ProcChild, std::string> spawn(Command command, ProcRegistry& registry, Grouping grouping);
};

std::expected<ProcChild, std::string> Spawner::spawn(Command command, ProcRegistry& registry, Grouping grouping) {
  UniqueFd io[3];
  int sources[3];
  UniqueFd* given[3] = {&command.stdin_fd, &command.stdout_fd, &command.stderr_fd};
  for (int i = 0; i < 3; ++i) {
    auto fd = raised(std::move(*given[i]));
    if (!fd) return std::unexpected(errno_text(fd.error()));
    io[i] = std::move(*fd);
    sources[i] = io[i] ? io[i].get() : null_fd();
    if (sources[i] < 0) return std::unexpected(errno_text(EBADF));
  }
  auto request = pt::encode_request(command.cwd.string(), command.program.string(), command.args, command.env);
  if (!request) return std::unexpected(request.error());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::unexpected(errno_text(errno));
  UniqueFd lifeline(pair[0]);
  auto keeper_lifeline = raised(UniqueFd(pair[1]));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  UniqueFd reports(pipe_fds[0]);
  auto keeper_reports = raised(UniqueFd(pipe_fds[1]));
  auto env_file = env_memory_file(request->env_block);
  for (const auto* fd : {&keeper_lifeline, &keeper_reports, &env_file})
    if (!*fd) return std::unexpected(errno_text(fd->error()));
  // Without a group (none to be had, or a leaf that could not be made) the
  // keeper alone holds the tree, as it does where groups are not allowed.
  std::optional<cgroup::Leaf> group;
  if (grouping == Grouping::WherePossible && cgroup::available())
    if (auto leaf = cgroup::make_leaf()) group = std::move(*leaf);
  UniqueFd group_dir;
  if (group) {
    group_dir = UniqueFd(::fcntl(group->dir.get(), F_DUPFD_CLOEXEC, pt::kKeeperFdCount));
    if (!group_dir) {
      const int code = errno;
      cgroup::remove_tree(group->path);
      return std::unexpected(errno_text(code));
    }
  }

  const int fds[pt::kKeeperFdCount] = {sources[0],           sources[1],           sources[2],
                                        keeper_lifeline->get(), keeper_reports->get(), env_file->get(),
                                        group_dir ? group_dir.get() : -1};
  auto keeper = start_keeper(fds, request->args);
  // Only the keeper may hold these now; ours would keep pipes from closing.
  keeper_lifeline->reset();
  keeper_reports->reset();
  env_file->reset();
  group_dir.reset();
  for (auto& fd : io) fd.reset();
  if (!keeper) {
    if (group) cgroup::remove_tree(group->path);
    return std::unexpected("cannot start " + pt::keeper_path().string() + ": " + errno_text(keeper.error()));
  }

  auto lifeline_owner = std::make_shared<JobHandle::Lifeline>(std::move(lifeline), keeper->pid,
                                                               std::move(keeper->pidfd), std::move(group));
  pt::Report report{};
  bool got = read_report(reports.get(), report);
  if (got && report.kind == pt::ReportKind::Ungrouped && lifeline_owner->group) {
    // The system will not move processes into our leaves: trees are held by
    // their keepers alone from now on.
    cgroup::give_up();
    cgroup::remove_tree(lifeline_owner->group->path);
    lifeline_owner->group.reset();
    got = read_report(reports.get(), report);
  }
  if (!got || report.kind != pt::ReportKind::Started) {
    // Nothing runs: the keeper ends of itself once it failed the spawn, and
    // its tree with it should it have died some other way.
    const pid_t keeper_pid = lifeline_owner->keeper;
    lifeline_owner.reset();
    if (got && report.kind == pt::ReportKind::SpawnFailed) return std::unexpected(errno_text(report.value));
    return std::unexpected("进程 " + std::to_string(keeper_pid) + " 起来后放行失败");
  }

  JobHandle job;
  job.lifeline_ = std::move(lifeline_owner);
  ProcChild child;
  child.keeper_ = job.keeper_pid();
  child.pid_ = report.value;
  child.reports_ = std::move(reports);
  child.job_ = job;
  child.registry_ = &registry;
  child.key_ = registry.add(std::move(job));
  return child;
}

std::expected<ProcChild, std::string> spawn_in_job(Command command, ProcRegistry& registry, Grouping grouping) {
  return Spawner::spawn(std::move(command), registry, grouping);
}

}  // namespace proctree
