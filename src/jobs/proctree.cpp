#include "jobs/proctree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/text.hpp"
#include "platform/keeper_protocol.hpp"

namespace proctree {

using common::UniqueFd;
namespace pt = keeper;

namespace {

// Sources of the keeper's descriptors sit at 6 or above, so placing them on
// 0-5 in the keeper never overwrites one that is still to be placed.
constexpr int kFirstFreeFd = 6;

std::string errno_text(int code) { return common::os_error_text(code); }

UniqueFd raised(UniqueFd fd) {
  if (!fd || fd.get() >= kFirstFreeFd) return fd;
  int copy = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (copy < 0) return fd;  // the spawn will report the fault
  return UniqueFd(copy);
}

// One null device for every standard handle left empty.
int null_fd() {
  static const int fd = [] {
    UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    return raised(std::move(null)).release();
  }();
  return fd;
}

bool read_report(int fd, pt::Report& report) {
  std::string bytes;
  if (!common::read_all(fd, bytes, sizeof report) || bytes.size() != sizeof report) return false;
  std::memcpy(&report, bytes.data(), sizeof report);
  return true;
}

// Keepers are started from one thread that lives as long as the program: a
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
    // Keepers start with every signal blocked; none of ours may run in a
    // child that shares our memory until its exec.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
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

// What the child of clone needs, all prepared beforehand: it shares our
// memory until its exec and calls nothing but system calls.
struct KeeperStart {
  const int* fds = nullptr;  // its fd 0-5, each at 6 or above
  const char* path = nullptr;
  char* const* argv = nullptr;
  int death_signal = SIGKILL;
  bool isolated = false;
  std::string uid_map, gid_map;  // empty: no user namespace
  // Set by the child when it fails before exec.
  int error = 0;
  bool isolation_failed = false;
};

// The child of clone below runs on our memory until its exec, so it makes
// raw system calls only: no library or sanitizer hook runs there. It also
// runs on the launcher thread's sanitizer state, which it must not touch.
#define KEEPER_CHILD_CODE __attribute__((no_sanitize("thread")))

KEEPER_CHILD_CODE bool write_text(const char* path, std::string_view text) {
  const long fd = ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syscall(SYS_write, fd, text.data(), text.size()) == static_cast<long>(text.size());
  ::syscall(SYS_close, fd);
  return ok;
}

KEEPER_CHILD_CODE void fail_child(KeeperStart& start, bool isolation) {
  start.error = errno;
  start.isolation_failed = isolation;
  ::syscall(SYS_exit_group, 127);
}

KEEPER_CHILD_CODE int keeper_child(void* arg) {
  auto& start = *static_cast<KeeperStart*>(arg);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, start.death_signal, 0, 0, 0) != 0) fail_child(start, false);
  ::syscall(SYS_setsid);  // away from the program's terminal and process group
  // Had the program died before that line, the signal would never come; its
  // end of the lifeline would be closed already, though.
  pollfd hup{start.fds[pt::kLifelineFd], POLLIN, 0};
  if (::syscall(SYS_poll, &hup, 1, 0) != 0) ::syscall(SYS_exit_group, 0);
  if (!start.uid_map.empty() &&
      (!write_text("/proc/self/setgroups", "deny") || !write_text("/proc/self/uid_map", start.uid_map) ||
       !write_text("/proc/self/gid_map", start.gid_map)))
    fail_child(start, true);
  // Mounts of the tree stay in the tree; its /proc shows its own processes,
  // so pids that members see and read there agree.
  if (start.isolated &&
      (::syscall(SYS_mount, nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0 ||
       ::syscall(SYS_mount, "proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0))
    fail_child(start, true);
  for (int i = 0; i < pt::kKeeperFdCount; ++i)
    if (::syscall(SYS_dup2, start.fds[i], i) < 0) fail_child(start, false);
  ::syscall(SYS_close_range, pt::kKeeperFdCount, ~0U, 0);
  char* no_env[] = {nullptr};
  ::syscall(SYS_execve, start.path, start.argv, no_env);
  fail_child(start, false);
  return 127;
}

// Whether trees get namespaces is settled by the first start that the kernel
// refuses them or grants them. After a grant, a refusal is a shortage (of
// memory, or of namespaces that members used up on purpose) and fails that
// start: its tree would otherwise be open to its members.
std::atomic<bool> g_namespaces_refused{false};
std::atomic<bool> g_namespaces_granted{false};

struct Keeper {
  pid_t pid = -1;
  UniqueFd pidfd;
  bool isolated = false;
};

// Starts a keeper (on the launcher thread), in namespaces of its own when
// `isolate` and the kernel allows; where it refuses, without. An errno.
std::expected<Keeper, int> start_keeper(const int (&fds)[pt::kKeeperFdCount], const std::vector<std::string>& args,
                                        bool isolate) {
  std::string path = pt::keeper_path().string();
  std::vector<char*> argv{path.data()};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const bool root = ::geteuid() == 0;
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  std::expected<Keeper, int> result = std::unexpected(0);
  launcher().run([&] {
    alignas(64) static char stack[64 * 1024];
    bool refused = false;
    for (bool isolated : {isolate && !g_namespaces_refused.load(), false}) {
      KeeperStart start;
      start.fds = fds;
      start.path = path.c_str();
      start.argv = argv.data();
      // Without a namespace SIGKILL would free the tree; SIGCONT wakes a
      // keeper that a member stopped, so that it sees its lifeline closed.
      start.death_signal = isolated ? SIGKILL : SIGCONT;
      start.isolated = isolated;
      if (isolated && !root) {
        start.uid_map = uid_map;
        start.gid_map = gid_map;
      }
      int flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD;
      if (isolated) flags |= CLONE_NEWPID | CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER);
      int pidfd = -1;
      pid_t pid = ::clone(keeper_child, stack + sizeof stack, flags, &start, &pidfd);
      if (pid < 0) {
        start.error = errno;
        start.isolation_failed = isolated;
      } else if (start.error != 0) {
        ::waitpid(pid, nullptr, 0);
        ::close(pidfd);
      } else {
        result = Keeper{pid, UniqueFd(pidfd), isolated};
        // Refused for good only when the same start works without.
        if (refused) g_namespaces_refused = true;
        if (isolated) g_namespaces_granted = true;
        return;
      }
      result = std::unexpected(start.error);
      if (!start.isolation_failed || g_namespaces_granted) return;
      refused = true;
    }
  });
  return result;
}

// Reaps keepers whose trees are ending, off the threads that end them.
class Reaper {
 public:
  void add(UniqueFd pidfd) {
    std::lock_guard lock(mutex_);
    if (!wake_) {
      wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
      std::thread([this] { loop(); }).detach();
    }
    pending_.push_back(std::move(pidfd));
    const std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

 private:
  void loop() {
    std::vector<UniqueFd> dying;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign(1, {wake_.get(), POLLIN, 0});
      for (const auto& fd : dying) fds.push_back({fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      for (std::size_t i = fds.size(); i-- > 1;) {
        if (!fds[i].revents) continue;
        siginfo_t info{};
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fds[i].fd), &info, WEXITED | WNOHANG);
        dying.erase(dying.begin() + static_cast<std::ptrdiff_t>(i - 1));
      }
      std::uint64_t count;
      (void)!::read(wake_.get(), &count, sizeof count);
      std::lock_guard lock(mutex_);
      for (auto& fd : pending_) dying.push_back(std::move(fd));
      pending_.clear();
    }
  }

  std::mutex mutex_;
  UniqueFd wake_;
  std::vector<UniqueFd> pending_;
};

// Reaps the keeper behind `pidfd` now if it has ended, else once it has.
void reap(UniqueFd pidfd) {
  siginfo_t info{};
  if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) == 0 &&
      info.si_pid != 0)
    return;
  static auto* reaper = new Reaper;  // its thread outlives static destruction
  reaper->add(std::move(pidfd));
}

// The pid, as seen here, of the process behind `pidfd`; -1 once it is gone.
pid_t pid_of_pidfd(int pidfd) {
  auto text = common::read_file("/proc/self/fdinfo/" + std::to_string(pidfd));
  if (!text) return -1;
  auto at = text->find("\nPid:\t");
  return at == std::string::npos ? -1 : static_cast<pid_t>(std::strtol(text->c_str() + at + 6, nullptr, 10));
}

// The target's pidfd, sent by the keeper on the lifeline ahead of its start
// report, as seen from here; -1 when none came.
pid_t receive_target(int lifeline) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  ssize_t n;
  do n = ::recvmsg(lifeline, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return -1;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
  UniqueFd pidfd(fd);
  return pid_of_pidfd(pidfd.get());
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

// ---------------------------------------------------------------------------
// JobHandle

struct JobHandle::Lifeline {
  UniqueFd fd;  // closing it ends the tree
  pid_t keeper = -1;
  UniqueFd pidfd;  // the keeper's
  bool isolated = false;

  Lifeline(UniqueFd lifeline, Keeper k)
      : fd(std::move(lifeline)), keeper(k.pid), pidfd(std::move(k.pidfd)), isolated(k.isolated) {}
  Lifeline(const Lifeline&) = delete;
  Lifeline& operator=(const Lifeline&) = delete;
  ~Lifeline() {
    signal(isolated ? SIGKILL : SIGCONT);
    fd.reset();
    reap(std::move(pidfd));
  }
  void signal(int sig) const { (void)::syscall(SYS_pidfd_send_signal, pidfd.get(), sig, nullptr, 0); }
};

void JobHandle::terminate() const {
  if (!lifeline_) return;
  if (lifeline_->isolated) {
    // The keeper is the namespace's init: the kernel ends every process of
    // the namespace with it, whatever state a member left it in.
    lifeline_->signal(SIGKILL);
    return;
  }
  char byte = pt::kTerminateByte;
  // The keeper may be gone already; that is fine.
  (void)::send(lifeline_->fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  lifeline_->signal(SIGCONT);  // should a member have stopped it
}

bool JobHandle::wait_ended(std::chrono::milliseconds limit) const {
  if (!lifeline_) return true;
  // The keeper's end comes after every other process of its tree has ended.
  const bool forever = limit == std::chrono::milliseconds::max();
  const auto deadline = std::chrono::steady_clock::now() + (forever ? std::chrono::milliseconds(0) : limit);
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    pollfd p{lifeline_->pidfd.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, forever ? -1 : static_cast<int>(std::clamp<long long>(left, 0, INT_MAX)));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

bool JobHandle::contains(pid_t pid) const {
  return lifeline_ && pt::descends_from(pid, lifeline_->keeper);
}

pid_t JobHandle::keeper_pid() const { return lifeline_ ? lifeline_->keeper : -1; }

bool JobHandle::isolated() const { return lifeline_ && lifeline_->isolated; }

// ---------------------------------------------------------------------------
// ProcRegistry

std::uint64_t ProcRegistry::add(JobHandle job) {
  std::uint64_t key = next_key_.fetch_add(1);
  std::lock_guard lock(mutex_);
  jobs_.emplace(key, std::move(job));
  return key;
}

void ProcRegistry::remove(std::uint64_t key) {
  JobHandle released;
  std::lock_guard lock(mutex_);
  auto it = jobs_.find(key);
  if (it == jobs_.end()) return;
  released = std::move(it->second);
  jobs_.erase(it);
}

bool ProcRegistry::contains(std::uint64_t key) const {
  std::lock_guard lock(mutex_);
  return jobs_.contains(key);
}

std::size_t ProcRegistry::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

void ProcRegistry::terminate_all() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, job] : jobs_) job.terminate();
}

ProcRegistry& registry() {
  static ProcRegistry instance;
  return instance;
}

void kill_all(ProcRegistry& registry) { registry.terminate_all(); }

// ---------------------------------------------------------------------------
// Spawning

class Spawner {
 public:
  static std::expected<ProcChild, std::string> spawn(Command command, ProcRegistry& registry, Isolation isolation);
};

std::expected<ProcChild, std::string> Spawner::spawn(Command command, ProcRegistry& registry, Isolation isolation) {
  UniqueFd io[3] = {raised(std::move(command.stdin_fd)), raised(std::move(command.stdout_fd)),
                    raised(std::move(command.stderr_fd))};
  auto request = pt::encode_request(command.cwd.string(), command.program.string(), command.args, command.env);
  if (!request) return std::unexpected(request.error());
  int sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = io[i] ? io[i].get() : null_fd();
    if (sources[i] < 0) return std::unexpected(errno_text(EBADF));
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return std::unexpected(errno_text(errno));
  UniqueFd lifeline(pair[0]);
  UniqueFd keeper_lifeline = raised(UniqueFd(pair[1]));
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  UniqueFd reports(pipe_fds[0]);
  UniqueFd keeper_reports = raised(UniqueFd(pipe_fds[1]));
  auto env_file = env_memory_file(request->env_block);
  if (!env_file) return std::unexpected(errno_text(env_file.error()));

  const int fds[pt::kKeeperFdCount] = {sources[0], sources[1], sources[2], keeper_lifeline.get(),
                                        keeper_reports.get(), env_file->get()};
  auto keeper = start_keeper(fds, request->args, isolation == Isolation::Namespaces);
  // Only the keeper may hold these now; ours would keep pipes from closing.
  keeper_lifeline.reset();
  keeper_reports.reset();
  env_file->reset();
  for (auto& fd : io) fd.reset();
  if (!keeper) return std::unexpected("cannot start " + pt::keeper_path().string() + ": " + errno_text(keeper.error()));

  pt::Report report{};
  const bool got = read_report(reports.get(), report);
  if (!got || report.kind != pt::ReportKind::Started) {
    // Nothing runs: the keeper ends of itself once it failed the spawn, and
    // its tree with it should it have died some other way.
    JobHandle::Lifeline ended(std::move(lifeline), std::move(*keeper));
    if (got && report.kind == pt::ReportKind::SpawnFailed) return std::unexpected(errno_text(report.value));
    return std::unexpected("进程 " + std::to_string(ended.keeper) + " 起来后放行失败");
  }
  const pid_t target = receive_target(lifeline.get());

  JobHandle job;
  job.lifeline_ = std::make_shared<const JobHandle::Lifeline>(std::move(lifeline), std::move(*keeper));
  ProcChild child;
  child.keeper_ = job.keeper_pid();
  child.pid_ = target;
  child.reports_ = std::move(reports);
  child.job_ = job;
  child.registry_ = &registry;
  child.key_ = registry.add(std::move(job));
  return child;
}

std::expected<ProcChild, std::string> spawn_in_job(Command command, ProcRegistry& registry, Isolation isolation) {
  return Spawner::spawn(std::move(command), registry, isolation);
}

// ---------------------------------------------------------------------------
// ProcChild

std::uint32_t wait_millis(std::uint64_t seconds, std::uint32_t nanos) {
  const std::uint64_t limit = kWaitForever;
  if (seconds > limit / 1000) return kWaitForever;
  std::uint64_t ms = seconds * 1000 + nanos / 1'000'000;
  return ms >= limit ? kWaitForever : static_cast<std::uint32_t>(ms);
}

ProcChild::ProcChild(ProcChild&& other) noexcept
    : keeper_(std::exchange(other.keeper_, -1)),
      pid_(std::exchange(other.pid_, -1)),
      reports_(std::move(other.reports_)),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)),
      job_(std::exchange(other.job_, JobHandle{})),
      registry_(std::exchange(other.registry_, nullptr)),
      key_(other.key_) {}

ProcChild& ProcChild::operator=(ProcChild&& other) noexcept {
  if (this != &other) {
    kill_tree();
    keeper_ = std::exchange(other.keeper_, -1);
    pid_ = std::exchange(other.pid_, -1);
    reports_ = std::move(other.reports_);
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
    job_ = std::exchange(other.job_, JobHandle{});
    registry_ = std::exchange(other.registry_, nullptr);
    key_ = other.key_;
  }
  return *this;
}

ProcChild::~ProcChild() { kill_tree(); }

void ProcChild::kill_tree() {
  if (keeper_ < 0) return;
  job_.terminate();
  if (registry_) registry_->remove(key_);
  keeper_ = -1;  // reaped once the tree is gone
  reports_.reset();
  job_ = JobHandle{};
  registry_ = nullptr;
}

WaitResult ProcChild::wait_timeout(std::uint64_t seconds, std::uint32_t nanos) {
  std::uint32_t ms = wait_millis(seconds, nanos);
  if (ms == kWaitForever) return wait_until(std::nullopt);
  return wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
}

std::expected<int, std::string> ProcChild::wait() {
  auto result = wait_until(std::nullopt);
  if (!result) return std::unexpected(result.error());
  return result->value_or(-1);
}

int ProcChild::end_fd() const { return reports_ ? reports_.get() : job_.lifeline_ ? job_.lifeline_->pidfd.get() : -1; }

bool ProcChild::take_end() {
  if (exit_code_) return true;
  if (!reports_) {
    // The keeper's end comes after every other process of its tree has ended.
    exit_code_ = kTerminatedExitCode;
    return true;
  }
  pt::Report report{};
  if (!read_report(reports_.get(), report)) {
    // The keeper was ended before its target: the tree was terminated. Its
    // end is only counted once every process of the tree is gone.
    reports_.reset();
    return false;
  }
  if (report.kind == pt::ReportKind::Exited) exit_code_ = pt::exit_code_of(report.value);
  return exit_code_.has_value();
}

WaitResult ProcChild::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  if (exit_code_) return exit_code_;
  if (end_fd() < 0) return std::unexpected(errno_text(ECHILD));
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = ceil<milliseconds>(*deadline - steady_clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{end_fd(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (ready == 0) {
      if (deadline && steady_clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    if (take_end()) return exit_code_;
  }
}

// ---------------------------------------------------------------------------
// Watching many children

namespace {

// One thread waits for the end of every watched child; what follows an end
// runs on that thread, so it must return at once.
class Watcher {
 public:
  void add(ProcChild child, std::move_only_function<void(ProcChild)> on_end) {
    auto entry = std::make_unique<Entry>(Entry{std::move(child), std::move(on_end), -1});
    std::unique_lock lock(mutex_);
    if (!epoll_) {
      epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
      if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
      std::thread([this] { loop(); }).detach();
    }
    Entry* raw = entry.get();
    if (arm(raw)) {
      entries_.emplace(raw, std::move(entry));
      return;
    }
    lock.unlock();
    raw->on_end(std::move(raw->child));  // nothing to wait on: the end is now
  }

 private:
  struct Entry {
    ProcChild child;
    std::move_only_function<void(ProcChild)> on_end;
    int fd;  // the descriptor armed for it
  };

  // Watches the child's current end descriptor; false when there is none.
  bool arm(Entry* e) {
    if (e->fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e->fd, nullptr);
    e->fd = e->child.end_fd();
    if (e->fd < 0) return false;
    epoll_event ev{EPOLLIN, {.ptr = e}};
    return ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, e->fd, &ev) == 0;
  }

  // Under mutex_; its callback runs once the lock is let go.
  std::unique_ptr<Entry> finish(Entry* e) {
    if (e->fd >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, e->fd, nullptr);
    return std::move(entries_.extract(e).mapped());
  }

  void loop() {
    epoll_event events[64];
    for (;;) {
      const int n = ::epoll_wait(epoll_.get(), events, 64, -1);
      if (n < 0) continue;  // EINTR
      std::vector<std::unique_ptr<Entry>> ended;
      {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < n; ++i) {
          auto* e = static_cast<Entry*>(events[i].data.ptr);
          if (e->child.take_end() || !arm(e)) ended.push_back(finish(e));
        }
      }
      for (auto& e : ended) e->on_end(std::move(e->child));
    }
  }

  std::mutex mutex_;
  UniqueFd epoll_;
  std::unordered_map<Entry*, std::unique_ptr<Entry>> entries_;
};

}  // namespace

void watch_end(ProcChild child, std::move_only_function<void(ProcChild)> on_end) {
  static auto* watcher = new Watcher;  // its thread outlives static destruction
  watcher->add(std::move(child), std::move(on_end));
}

// ---------------------------------------------------------------------------
// Captured runs

namespace {

// Reads what the pipe holds now; false once it is at its end or failed.
bool drain_pipe(int fd, std::string& bytes) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = common::read_some(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace

std::expected<RunOutput, std::string> run_captured(Command command, std::uint64_t seconds,
                                                   std::uint32_t nanos, bool merge,
                                                   std::chrono::milliseconds drain) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(errno_text(errno));
  command.stdin_fd.reset();
  command.stderr_fd.reset();
  if (merge) {
    int copy = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(errno_text(errno));
    command.stderr_fd = UniqueFd(copy);
  }
  command.stdout_fd = std::move(write_end);

  auto child = spawn_in_job(std::move(command));
  if (!child) return std::unexpected(child.error());

  // The output is read on this thread while it waits for the end.
  const std::uint32_t ms = wait_millis(seconds, nanos);
  // A plain time point (max: none), not an optional: GCC's thread-sanitizer
  // build takes the optional's value for uninitialised.
  const bool timed = ms != kWaitForever;
  const clock::time_point deadline = timed ? start + std::chrono::milliseconds(ms) : clock::time_point::max();
  std::string bytes;
  bool pipe_open = true;
  WaitResult waited = std::nullopt;  // none: timed out
  while (!timed || clock::now() < deadline) {
    pollfd p[2] = {{pipe_open ? read_end.get() : -1, POLLIN, 0}, {child->end_fd(), POLLIN, 0}};
    if (::poll(p, 2, timed ? millis_until(deadline) : -1) < 0) {
      if (errno == EINTR) continue;
      waited = std::unexpected(errno_text(errno));
      break;
    }
    if (p[0].revents) pipe_open = drain_pipe(read_end.get(), bytes);
    if (p[1].revents && child->take_end()) {
      waited = child->try_wait();
      break;
    }
  }
  { ProcChild ended = std::move(*child); }  // ends whatever the command left running

  if (!waited) return std::unexpected(waited.error());
  if (!waited->has_value()) return std::unexpected("command timed out after " + std::to_string(seconds) + "s");
  // With the tree gone the pipe soon ends; a writer that lingers (some
  // process outside the tree) is not waited for past `drain`.
  const auto drain_until = clock::now() + drain;
  while (pipe_open) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(drain_until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    pipe_open = drain_pipe(read_end.get(), bytes);
  }

  RunOutput out;
  out.output = common::lossy_utf8(bytes);
  out.exit_code = **waited;
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
  return out;
}

}  // namespace proctree
