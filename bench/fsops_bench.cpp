// File operations against the system's own tools on one tree of 200,000
// entries: "find_files" against find(1), "fs.dir_size" against du(1), and the
// peak memory of "download_file" for a 256 MiB file. Prints ratios. Also the
// time of "upload_file" and "download_file" for a small and a large file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "link/ws.hpp"
#include "ops/fsops.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
constexpr int kTopDirs = 20, kSubDirs = 20;
constexpr int kEntries = 200'000;

std::map<std::string, double> seconds;  // best wall time of each contender

// 20 folders of 20 folders each, files spread evenly below them; one name in
// ten holds "PAT".
void build_tree(const fs::path& root) {
  const int dirs = kTopDirs + kTopDirs * kSubDirs;
  const int files = kEntries - dirs;
  int made = 0;
  for (int a = 0; a < kTopDirs; ++a) {
    for (int b = 0; b < kSubDirs; ++b) {
      fs::path leaf = root / ("d" + std::to_string(a)) / ("s" + std::to_string(b));
      fs::create_directories(leaf);
      int here = files / (kTopDirs * kSubDirs) + ((a * kSubDirs + b) < files % (kTopDirs * kSubDirs) ? 1 : 0);
      for (int i = 0; i < here; ++i, ++made) {
        std::string name = (made % 10 == 0 ? "file_PAT_" : "file_") + std::to_string(made) + ".txt";
        int fd = ::open((leaf / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
          (void)!::write(fd, "0123456789", static_cast<size_t>(made % 11));
          ::close(fd);
        }
      }
    }
  }
}

// Runs a system tool with its output discarded and waits for it.
void run_tool(std::vector<std::string> argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&actions);
}

template <class Fn>
void timed(benchmark::State& state, const std::string& name, Fn fn) {
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    fn();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    if (!seconds.count(name) || s < seconds[name]) seconds[name] = s;
  }
}

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  return 0;
}

// Peak resident memory of fn, above what was resident before it, in bytes.
template <class Fn>
long peak_bytes(Fn fn) {
  std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
  long before = status_kib("VmRSS:");
  fn();
  return (status_kib("VmHWM:") - before) * 1024;
}

}  // namespace

int main(int argc, char** argv) {
  testing_support::TempDir dir;
  const fs::path root = dir / "tree";
  build_tree(root);
  run_tool({"find", root.native()});  // warm the caches for every contender

  const std::string r = root.native();
  std::size_t matches = 0;
  std::uint64_t bytes = 0;
  benchmark::RegisterBenchmark("find_files", [&](benchmark::State& s) {
    timed(s, "find_files", [&] { matches = fsops::find_files({{"abs_root", r}, {"pattern", "PAT"}})->at("matches").size(); });
  })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("find(1)", [&](benchmark::State& s) {
    timed(s, "find", [&] { run_tool({"find", r, "!", "-type", "d", "-name", "*PAT*"}); });
  })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("dir_size", [&](benchmark::State& s) {
    timed(s, "dir_size", [&] { bytes = fsops::dir_size({{"path", r}})->at("bytes"); });
  })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
  benchmark::RegisterBenchmark("du(1)", [&](benchmark::State& s) {
    timed(s, "du", [&] { run_tool({"du", "-s", "--apparent-size", "-B1", r}); });
  })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

  // A small and a large file, written whole, read whole and read in part.
  for (std::size_t size : {std::size_t{4} << 10, std::size_t{64} << 20}) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 2654435761u >> 13);
    const std::string path = (dir / ("file" + std::to_string(size))).native();
    const std::string label = size < (1 << 20) ? " 4 KiB" : " 64 MiB";
    const json up{{"abs_path", path}, {"content_b64", common::base64_encode(content)}};
    const json whole{{"abs_path", path}};
    const json part{{"abs_path", path}, {"offset", 100}, {"length", size / 2}};
    const auto unit = size < (1 << 20) ? benchmark::kMicrosecond : benchmark::kMillisecond;
    benchmark::RegisterBenchmark(("upload_file" + label).c_str(), [up](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(fsops::upload_file(up));
    })->Unit(unit);
    benchmark::RegisterBenchmark(("download_file" + label).c_str(), [whole](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(fsops::download_file(whole));
    })->Unit(unit);
    benchmark::RegisterBenchmark(("download_file half" + label).c_str(), [part](benchmark::State& s) {
      for (auto _ : s) benchmark::DoNotOptimize(fsops::download_file(part));
    })->Unit(unit);
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // 256 MiB of incompressible-looking bytes.
  const fs::path big = dir / "big.bin";
  constexpr long kBig = 256L << 20;
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    std::ofstream out(big, std::ios::binary);
    for (long i = 0; i < kBig / static_cast<long>(block.size()); ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::size_t encoded = 0;
  long handler_peak = peak_bytes([&] { encoded = fsops::download_file({{"abs_path", big.native()}})->at("content_b64").get_ref<const std::string&>().size(); });
  long reply_peak = peak_bytes([&] {
    // As the link sends it: the reply text, handed over to the socket's queue.
    encoded = ws::reply_text(json("7f3c2a"), fsops::download_file({{"abs_path", big.native()}})).size();
  });

  std::printf("\ntree: %d entries, %zu matches, %llu bytes\n", kEntries, matches, static_cast<unsigned long long>(bytes));
  std::printf("find_files / find(1):     %.2f  (goal <= 1.2)\n", seconds["find_files"] / seconds["find"]);
  std::printf("fs.dir_size / du(1):      %.2f  (goal <= 1.2)\n", seconds["dir_size"] / seconds["du"]);
  std::printf("download_file peak / file: %.2f  (%ld MiB for %ld MiB)\n", double(handler_peak) / kBig,
              handler_peak >> 20, kBig >> 20);
  std::printf("  with the reply written:  %.2f  (goal <= 1.5)\n", double(reply_peak) / kBig);
  return 0;
}
