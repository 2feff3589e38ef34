#pragma once
// Shared test helpers: temporary folders and paths of built helpers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

// A fresh folder under the test's temporary area, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Folder of the built executables (program, keeper, peers).
std::filesystem::path bin_dir();
std::filesystem::path source_dir();

// A shell command line's standard output and exit status (-1: it did not exit).
struct Ran {
  std::string out;
  int status = -1;
};
Ran run_shell(const std::string& command);
// `s` as one shell word.
std::string shell_quoted(const std::string& s);
inline std::string shell_quoted(const std::filesystem::path& p) { return shell_quoted(p.native()); }

// A TCP connection to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

// The one way tests wait for a condition: polls `done` every `every`; false
// once `limit` has passed without it. `limit` is a watchdog, never a wait.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20),
                       std::chrono::milliseconds every = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace testing_support
