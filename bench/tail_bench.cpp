// "job.tail" of 100 lines from a 1 GiB log against `tail -n 100`: wall time
// (the program's call against the tool's whole run, exec included) and CPU
// time (the calling thread against the tool's user + system time). Prints
// min/median/max of the ratios over alternating runs. The log is made in the
// temporary folder and deleted afterwards.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr long kLogBytes = 1L << 30;
constexpr int kRuns = 15;

double thread_cpu_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; }

// Lines of mixed length, mostly ASCII with some multi-byte text, as build
// and test logs are.
void make_log(const fs::path& path) {
  std::string block;
  for (int i = 0; block.size() < (1 << 20); ++i) {
    block += "[" + std::to_string(i) + "] ";
    block += i % 7 == 0 ? "编译完成 — ok ✓ " : "compiling src/module_";
    block.append(static_cast<std::size_t>(i * 37 % 90), 'x');
    block += '\n';
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  for (long done = 0; done < kLogBytes; done += static_cast<long>(block.size()))
    (void)!::write(fd, block.data(), block.size());
  ::close(fd);
}

// Wall and CPU seconds of `tail -n 100 log` with its output discarded.
std::pair<double, double> run_tail(const fs::path& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {"tail", "-n", "100", log.native()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto start = Clock::now();
  pid_t pid = 0;
  rusage usage{};
  if (::posix_spawnp(&pid, "tail", &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    ::wait4(pid, &status, 0, &usage);
  }
  double wall = std::chrono::duration<double>(Clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return {wall, seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

void summary(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%-34s %.3f / %.3f / %.3f\n", what, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  const fs::path workspace = dir / "ws";
  const fs::path job = dir / ".zorbu" / "jobs" / "big";
  fs::create_directories(workspace);
  fs::create_directories(job);
  make_log(job / "log");
  const json params = {{"workspace", workspace.native()}, {"job_id", "big"}, {"lines", 100}};

  std::vector<double> wall_ratio, cpu_ratio, call_us, call_cpu_us;
  std::size_t text_bytes = 0;
  for (int run = 0; run < kRuns + 1; ++run) {
    auto [tail_wall, tail_cpu] = run_tail(job / "log");
    auto start = Clock::now();
    double cpu0 = thread_cpu_s();
    auto result = jobs::job_tail(params);
    double cpu = thread_cpu_s() - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result) {
      std::fprintf(stderr, "job.tail failed: %s\n", result.error().c_str());
      return 1;
    }
    text_bytes = result->at("text").get_ref<const std::string&>().size();
    if (run == 0) continue;  // warms the page cache for both
    wall_ratio.push_back(wall / tail_wall);
    cpu_ratio.push_back(cpu / tail_cpu);
    call_us.push_back(wall * 1e6);
    call_cpu_us.push_back(cpu * 1e6);
  }
  std::printf("job.tail 100 lines of 1 GiB (%zu bytes returned), %d runs, min / median / max\n", text_bytes, kRuns);
  summary("wall, job.tail / tail -n 100:", wall_ratio);
  summary("CPU, job.tail / tail -n 100:", cpu_ratio);
  summary("job.tail wall (us):", call_us);
  summary("job.tail CPU (us):", call_cpu_us);
  return 0;
}
