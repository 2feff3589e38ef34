#include "ops/window_capture.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/base64.hpp"
#include "common/fd_io.hpp"
#include "common/params.hpp"
#include "common/text.hpp"
#include "common/unicode.hpp"
#include "ops/fsops.hpp"
#include "platform/x11_windows.hpp"

namespace wincapture {
namespace {

std::vector<std::string> lowered_pieces(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) {
      std::string piece = common::lossy_utf8(text.substr(start, end - start));
      out.push_back(unicode::to_lower(piece));
    }
    start = end + 1;
  }
  return out;
}

bool has_app_extension(const std::string& path) {
  std::string name = std::filesystem::path(path).filename().string();
  if (name.empty()) name = std::filesystem::path(path).parent_path().filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  return unicode::ascii_iequals(ext, "app");
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* dir = ::opendir("/proc");
  if (!dir) return table;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    ProcessEntry entry{static_cast<pid_t>(pid), {}};
    char buf[4096];
    std::string link = std::string("/proc/") + e->d_name + "/exe";
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) entry.exe.assign(buf, static_cast<std::size_t>(n));
    // A launcher that execs the real program (often under its own name,
    // `exec -a "$0"`) leaves the path the user knows only here.
    std::string cmdline = std::string("/proc/") + e->d_name + "/cmdline";
    if (int fd = ::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ssize_t got = common::read_some(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (got > 0 && buf[0] == '/') {
        buf[got] = '\0';
        entry.argv0 = buf;
      }
    }
    table.push_back(std::move(entry));
  }
  ::closedir(dir);
  return table;
}

}  // namespace

bool path_prefix_match(std::string_view candidate, std::string_view target) {
  auto want = lowered_pieces(target);
  auto have = lowered_pieces(candidate);
  if (want.empty() || have.size() < want.size()) return false;
  return std::equal(want.begin(), want.end(), have.begin());
}

std::set<pid_t> collect_target_pids(const std::vector<ProcessEntry>& table, const std::vector<std::string>& targets) {
  std::set<pid_t> out;
  for (const auto& p : table)
    for (const auto& target : targets)
      if ((!p.exe.empty() && path_prefix_match(p.exe, target)) ||
          (!p.argv0.empty() && path_prefix_match(p.argv0, target)))
        out.insert(p.pid);
  return out;
}

json not_captured(std::string_view reason) { return json{{"captured", false}, {"reason", reason}}; }

json capture_failed(std::string_view error) {
  return json{{"captured", false}, {"error", error}, {"reason", "failed"}};
}

rpc::RpcResult capture_window(const json& params) {
  auto path = common::text_param(params, "path");
  if (!path) return std::unexpected(path.error());
  // Linux paths already use '/': the target is used as given.
  const std::string target = std::move(*path);
  if (target.empty() || target.front() != '/')
    return std::unexpected("path must be absolute: " + common::lossy_utf8(target));
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) return std::unexpected(fsops::io_error_text(errno));
  if (S_ISDIR(st.st_mode) && !has_app_extension(target)) return not_captured("not_a_program");

  // The system names a process's executable with every link resolved.
  std::vector<std::string> targets{target};
  if (char* real = ::realpath(target.c_str(), nullptr)) {
    if (target != real) targets.emplace_back(real);
    std::free(real);
  }
  std::set<pid_t> pids = collect_target_pids(read_process_table(), targets);
  if (pids.empty()) return not_captured("not_running");

  auto shot = x11_windows::capture_largest_window(pids);
  if (!shot) return capture_failed(shot.error());
  if (!*shot) return not_captured("no_window");
  const auto& got = **shot;
  return json{{"captured", true},
              {"height", got.height},
              {"png_b64", common::base64_encode(got.png)},
              {"title", got.title},
              {"width", got.width}};
}

}  // namespace wincapture
