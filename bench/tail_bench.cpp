// "job.tail" of 100 lines from a 1 GiB log against a plain backward reader
// written here: open the file, pread 8 KiB blocks from its end until 101 line
// feeds are seen, copy the last 100 lines into a string, close. Both run on
// this thread from a warm page cache; the measure is this thread's CPU time.
// job.tail's side is the whole method: parameters, path, bounded open, read,
// text made valid, reply built. They take turns in rounds of 200 calls each,
// which goes first alternating, so a busy moment of the machine weighs on
// both alike. Prints each round and min / median / max of the ratio. The log
// is made in the temporary folder and deleted afterwards. Argument: the
// number of rounds (7 unless given, at least 5).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "jobs/job_methods.hpp"
#include "peers/support.hpp"

namespace {

namespace fs = std::filesystem;
constexpr long kLogBytes = 1L << 30;
constexpr int kLines = 100;
constexpr int kPerRound = 200;

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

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

// The floor: the last `n` lines of `path`, read backwards in 8 KiB blocks.
std::string plain_tail(const fs::path& path, int n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st {};
  ::fstat(fd, &st);
  constexpr off_t kBlock = 8192;
  std::string bytes;
  off_t pos = st.st_size;
  int feeds = 0;
  while (pos > 0 && feeds <= n) {
    const off_t len = std::min(pos, kBlock);
    std::string block(static_cast<std::size_t>(len), '\0');
    if (::pread(fd, block.data(), block.size(), pos - len) != len) break;
    pos -= len;
    feeds += static_cast<int>(std::count(block.begin(), block.end(), '\n'));
    bytes.insert(0, block);
  }
  ::close(fd);
  std::size_t end = bytes.size() - (!bytes.empty() && bytes.back() == '\n');
  std::size_t cut = 0;
  for (int k = 0; k < n; ++k) {
    const void* feed = end == 0 ? nullptr : ::memrchr(bytes.data(), '\n', end);
    if (!feed) {
      cut = 0;
      break;
    }
    end = static_cast<std::size_t>(static_cast<const char*>(feed) - bytes.data());
    cut = end + 1;
  }
  return bytes.substr(cut);
}

void summary(const char* what, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("%s: %.2f / %.2f / %.2f\n", what, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 7;
  testing_support::TempDir dir;
  const fs::path workspace = dir / "ws";
  const fs::path job = dir / ".zorbu" / "jobs" / "big";
  fs::create_directories(workspace);
  fs::create_directories(job);
  make_log(job / "log");
  const json params = {{"workspace", workspace.native()}, {"job_id", "big"}, {"lines", kLines}};

  auto tail_calls = [&]() -> double {
    const double start = thread_cpu_us();
    for (int i = 0; i < kPerRound; ++i) {
      auto result = jobs::job_tail(params);
      if (!result) {
        std::fprintf(stderr, "job.tail failed: %s\n", result.error().c_str());
        std::exit(1);
      }
    }
    return (thread_cpu_us() - start) / kPerRound;
  };
  auto plain_calls = [&]() -> double {
    const double start = thread_cpu_us();
    std::size_t bytes = 0;
    for (int i = 0; i < kPerRound; ++i) bytes += plain_tail(job / "log", kLines).size();
    if (bytes == 0) std::exit(1);
    return (thread_cpu_us() - start) / kPerRound;
  };

  // Both return the same text: the log is valid UTF-8 with bare line feeds.
  const std::string text = jobs::job_tail(params).value().at("text");
  if (text != plain_tail(job / "log", kLines)) {
    std::fprintf(stderr, "job.tail and the plain reader disagree\n");
    return 1;
  }
  std::printf("job.tail of %d lines (%zu bytes) from 1 GiB, %d rounds of %d calls, CPU per call\n", kLines, text.size(),
              rounds, kPerRound);
  std::vector<double> ratios, tail_us, plain_us;
  for (int round = 0; round < rounds; ++round) {
    double tail = 0, plain = 0;
    if (round % 2 == 0) {
      tail = tail_calls();
      plain = plain_calls();
    } else {
      plain = plain_calls();
      tail = tail_calls();
    }
    std::printf("round %d: job.tail %.1f us, plain reader %.1f us, %.2fx\n", round + 1, tail, plain, tail / plain);
    ratios.push_back(tail / plain);
    tail_us.push_back(tail);
    plain_us.push_back(plain);
  }
  std::printf("\nmin / median / max over %d rounds:\n", rounds);
  summary("job.tail CPU (us)", tail_us);
  summary("plain backward reader CPU (us)", plain_us);
  summary("job.tail CPU / plain backward reader", ratios);
  return 0;
}
