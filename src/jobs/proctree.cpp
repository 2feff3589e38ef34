#include "jobs/proctree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <condition_variable>
#include <thread>

#include "common/error.hpp"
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
  auto* p = reinterpret_cast<char*>(&report);
  size_t got = 0;
  while (got < sizeof report) {
    ssize_t n = ::read(fd, p + got, sizeof report - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void wait_for_exit(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// The program's one hub, parent of every keeper (see platform/keeper_protocol.hpp).
// It is started at the first spawn and again should a member have killed it.
class Hub {
 public:
  // Starts a keeper with `fds` as its fd 0-5 and `args` (CWD, PROGRAM,
  // ARG...) as its arguments. The keeper's pid, or an error text.
  std::expected<pid_t, std::string> start_keeper(const int (&fds)[pt::kKeeperFdCount],
                                                 const std::vector<std::string>& args) {
    std::string block;
    for (const auto& a : args) {
      block += a;
      block += '\0';
    }
    std::lock_guard lock(mutex_);
    int err = 0;
    // Once more with a new hub when the old one is found dead before it got
    // the request; never after, or the command might run twice.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!control_ && (err = start()) != 0) return std::unexpected(failure(err));
      err = send_request(fds, block);
      if (err == 0) break;
      forget();
      if (err != EPIPE && err != ECONNRESET) return std::unexpected(failure(err));
    }
    if (err != 0) return std::unexpected(failure(err));
    std::int32_t answer = 0;
    if (!read_answer(answer)) {
      forget();
      return std::unexpected(failure(ECHILD));
    }
    if (answer <= 0) return std::unexpected(failure(-answer));
    return static_cast<pid_t>(answer);
  }

 private:
  static std::string failure(int err) { return "cannot start " + pt::keeper_path().string() + ": " + errno_text(err); }

  int start() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return errno;
    UniqueFd ours(pair[0]);
    UniqueFd theirs = raised(UniqueFd(pair[1]));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&actions, null_fd(), i);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), pt::kHubControlFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, pt::kHubControlFd + 1);
    pt::SpawnAttr attr(POSIX_SPAWN_SETSID);
    std::string path = pt::keeper_path().string();
    char* argv[] = {path.data(), const_cast<char*>(pt::kHubFlag), nullptr};
    char* no_env[] = {nullptr};
    pid_t pid = -1;
    int err = ::posix_spawn(&pid, path.c_str(), &actions, attr.get(), argv, no_env);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) return err;
    pid_ = pid;
    control_ = std::move(ours);
    return 0;
  }

  // A hub whose socket failed is gone, or going once its keepers are: reap
  // it off this thread.
  void forget() {
    control_.reset();
    if (pid_ <= 0) return;
    pid_t pid = std::exchange(pid_, -1);
    if (::waitpid(pid, nullptr, WNOHANG) == 0) std::thread([pid] { wait_for_exit(pid); }).detach();
  }

  int send_request(const int (&fds)[pt::kKeeperFdCount], const std::string& block) {
    ssize_t n = pt::send_request_head(control_.get(), fds, block, MSG_NOSIGNAL);
    if (n < 0) return errno;
    if (static_cast<size_t>(n) < sizeof(pt::HubRequest)) return EPROTO;
    const size_t sent = static_cast<size_t>(n) - sizeof(pt::HubRequest);
    const char* p = block.data() + sent;
    size_t left = block.size() - sent;
    while (left > 0) {
      n = ::send(control_.get(), p, left, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EPIPE || errno == ECONNRESET ? EPROTO : errno;
      p += n;
      left -= static_cast<size_t>(n);
    }
    return 0;
  }

  bool read_answer(std::int32_t& answer) {
    for (;;) {
      pollfd p{control_.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, 1000);
      if (ready < 0 && errno != EINTR) return false;
      // A hub that a member stopped would never answer.
      if (ready == 0) ::kill(pid_, SIGCONT);
      if (ready > 0) break;
    }
    auto* p = reinterpret_cast<char*>(&answer);
    size_t got = 0;
    while (got < sizeof answer) {
      ssize_t n = ::recv(control_.get(), p + got, sizeof answer - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  std::mutex mutex_;
  pid_t pid_ = -1;
  UniqueFd control_;
};

Hub& hub() {
  static Hub instance;
  return instance;
}

// A memory file holding `data`, read from its start by whoever gets it.
std::expected<UniqueFd, int> env_memory_file(std::string_view data) {
  UniqueFd fd(::memfd_create("zorbu-env", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return std::unexpected(errno);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return std::unexpected(errno);
  ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
  return raised(std::move(fd));
}

bool valid_env_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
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
};

void JobHandle::terminate() const {
  if (!lifeline_) return;
  char byte = pt::kTerminateByte;
  // The keeper may be gone already; that is fine.
  (void)::send(lifeline_->fd.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool JobHandle::contains(pid_t pid) const {
  return lifeline_ && pt::descends_from(pid, lifeline_->keeper);
}

pid_t JobHandle::keeper_pid() const { return lifeline_ ? lifeline_->keeper : -1; }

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
  static std::expected<ProcChild, std::string> spawn(Command command, ProcRegistry& registry);
};

std::expected<ProcChild, std::string> Spawner::spawn(Command command, ProcRegistry& registry) {
  UniqueFd io[3] = {raised(std::move(command.stdin_fd)), raised(std::move(command.stdout_fd)),
                    raised(std::move(command.stderr_fd))};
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

  std::string env_block;
  for (const auto& [name, value] : command.env) {
    if (!valid_env_name(name)) continue;
    env_block += name;
    env_block += '=';
    env_block += value;
    env_block += '\0';
  }
  auto env_file = env_memory_file(env_block);
  if (!env_file) return std::unexpected(errno_text(env_file.error()));

  const int fds[pt::kKeeperFdCount] = {sources[0], sources[1], sources[2], keeper_lifeline.get(),
                                        keeper_reports.get(), env_file->get()};
  std::vector<std::string> args{command.cwd.string(), command.program.string()};
  for (auto& arg : command.args) args.push_back(std::move(arg));
  auto keeper = hub().start_keeper(fds, args);
  // Only the keeper may hold these now; ours would keep pipes from closing.
  keeper_lifeline.reset();
  keeper_reports.reset();
  env_file->reset();
  for (auto& fd : io) fd.reset();
  if (!keeper) return std::unexpected(keeper.error());

  pt::Report report{};
  bool got = read_report(reports.get(), report);
  // (The hub reaps the keeper; a keeper that got no target has nothing to
  // end, and any other sees its lifeline close as this returns.)
  if (got && report.kind == pt::ReportKind::SpawnFailed) return std::unexpected(errno_text(report.value));
  if (!got || report.kind != pt::ReportKind::Started)
    return std::unexpected("进程 " + std::to_string(*keeper) + " 起来后放行失败");

  JobHandle job;
  job.lifeline_ = std::make_shared<const JobHandle::Lifeline>(
      JobHandle::Lifeline{std::move(lifeline), *keeper});
  ProcChild child;
  child.keeper_ = *keeper;
  child.pid_ = report.value;
  child.reports_ = std::move(reports);
  child.job_ = job;
  child.registry_ = &registry;
  child.key_ = registry.add(std::move(job));
  return child;
}

std::expected<ProcChild, std::string> spawn_in_job(Command command, ProcRegistry& registry) {
  return Spawner::spawn(std::move(command), registry);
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
  keeper_ = -1;  // the hub reaps it once the tree is gone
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

WaitResult ProcChild::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  if (exit_code_) return exit_code_;
  if (!reports_) return std::unexpected(errno_text(ECHILD));
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = ceil<milliseconds>(*deadline - steady_clock::now()).count();
      timeout = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
    }
    pollfd p{reports_.get(), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    if (ready == 0) {
      if (deadline && steady_clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    pt::Report report{};
    if (!read_report(reports_.get(), report)) {
      // The keeper vanished without a word about the child.
      reports_.reset();
      return std::unexpected(errno_text(ECHILD));
    }
    if (report.kind == pt::ReportKind::Exited) {
      exit_code_ = pt::exit_code_of(report.value);
      return exit_code_;
    }
  }
}

// ---------------------------------------------------------------------------
// Captured runs

namespace {

struct Capture {
  std::mutex mutex;
  std::condition_variable finished;
  std::string bytes;
  bool done = false;
};

constexpr size_t kChunk = 65536;

void pipe_reader(UniqueFd fd, std::shared_ptr<Capture> capture) {
  std::vector<char> chunk(kChunk);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(capture->mutex);
    capture->bytes.append(chunk.data(), static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(capture->mutex);
    capture->done = true;
  }
  capture->finished.notify_all();
}

}  // namespace

std::expected<RunOutput, std::string> run_captured(Command command, std::uint64_t seconds,
                                                   std::uint32_t nanos, bool merge,
                                                   std::chrono::milliseconds drain) {
  auto start = std::chrono::steady_clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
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

  auto capture = std::make_shared<Capture>();
  std::thread(pipe_reader, std::move(read_end), capture).detach();

  WaitResult waited = child->wait_timeout(seconds, nanos);
  { ProcChild ended = std::move(*child); }  // ends whatever the command left running

  if (!waited) return std::unexpected(waited.error());
  if (!waited->has_value()) return std::unexpected("command timed out after " + std::to_string(seconds) + "s");

  RunOutput out;
  {
    std::unique_lock lock(capture->mutex);
    capture->finished.wait_for(lock, drain, [&] { return capture->done; });
    out.output = common::lossy_utf8(capture->bytes);
  }
  out.exit_code = **waited;
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
  return out;
}

}  // namespace proctree
