#include "ops/machine.hpp"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "common/identity.hpp"
#include "common/path_components.hpp"
#include "common/text.hpp"
#include "jobs/proctree.hpp"
#include "jobs/runtime.hpp"

namespace machine {
namespace {

using common::trim;

// os-release values are shell-style: optionally quoted, with backslash escapes.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
    v = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (v[i] == '\\' && i + 1 < v.size()) ++i;
      out.push_back(v[i]);
    }
    return out;
  }
  return std::string(v);
}

std::optional<std::uint64_t> kib_value(std::string_view rest) {
  rest = trim(rest);
  std::uint64_t v = 0;
  std::size_t i = 0;
  for (; i < rest.size() && common::ascii::is_digit(rest[i]); ++i) v = v * 10 + static_cast<unsigned>(rest[i] - '0');
  if (i == 0) return std::nullopt;
  return v * 1024;  // meminfo's "kB" are KiB
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string unescape_octal(std::string_view s) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && s.size() - i >= 4 && octal(s[i + 1]) && octal(s[i + 2]) && octal(s[i + 3])) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

std::string os_long_name(std::string_view os_release) {
  std::string pretty, name, version;
  for (std::string_view line : common::split_lines(os_release)) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line.substr(0, eq));
    std::string value = unquote(trim(line.substr(eq + 1)));
    if (key == "PRETTY_NAME") pretty = value;
    else if (key == "NAME") name = value;
    else if (key == "VERSION") version = value;
  }
  if (!trim(pretty).empty()) return std::string(trim(pretty));
  std::string joined = name.empty() || version.empty() ? name + version : name + " " + version;
  if (!trim(joined).empty()) return std::string(trim(joined));
  return "linux";
}

std::string cpu_brand(std::string_view cpuinfo) {
  // x86 says "model name"; other architectures use one of the later keys.
  for (std::string_view wanted : {"model name", "Processor", "cpu model", "cpu"}) {
    for (std::string_view line : common::split_lines(cpuinfo)) {
      auto colon = line.find(':');
      if (colon != std::string_view::npos && trim(line.substr(0, colon)) == wanted)
        return std::string(trim(line.substr(colon + 1)));
    }
  }
  return "";
}

MemoryFigures parse_meminfo(std::string_view meminfo) {
  MemoryFigures m;
  for (std::string_view line : common::split_lines(meminfo)) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    if (key == "MemTotal") m.total = kib_value(line.substr(colon + 1)).value_or(0);
    else if (key == "MemAvailable") m.available = kib_value(line.substr(colon + 1)).value_or(0);
  }
  return m;
}

std::vector<Mount> parse_mountinfo(std::string_view text) {
  std::vector<Mount> mounts;
  for (std::string_view line : common::split_lines(text)) {
    // id parent major:minor root mount-point ...
    std::string_view rest = line;
    bool whole = true;
    for (int field = 0; field < 4 && whole; ++field) {
      auto sp = rest.find(' ');
      whole = sp != std::string_view::npos;
      if (whole) rest.remove_prefix(sp + 1);
    }
    std::string_view point = rest.substr(0, rest.find(' '));
    if (whole && !point.empty()) mounts.push_back(Mount{unescape_octal(point)});
  }
  return mounts;
}

int choose_mount(const std::vector<Mount>& mounts, std::string_view path) {
  if (path.empty() || path.front() != '/') return -1;
  const auto want = common::path_components(path);
  int best = -1;
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const std::string& point = mounts[i].mount_point;
    if (point.empty() || point.front() != '/') continue;
    if (!common::starts_with_components(want, common::path_components(point))) continue;
    if (best < 0 || point.size() >= mounts[static_cast<std::size_t>(best)].mount_point.size())
      best = static_cast<int>(i);
  }
  return best;
}

std::string device_name() {
  std::string name;
  if (const char* v = std::getenv("COMPUTERNAME"); v && common::lossy_utf8(v) == v) {
    name = v;
  } else {
    utsname u{};
    if (::uname(&u) == 0) name = common::lossy_utf8(u.nodename);
  }
  std::string_view trimmed = trim(name);
  return trimmed.empty() ? std::string("我的电脑") : std::string(trimmed);
}

DeviceFacts device_facts(const std::filesystem::path& path) {
  DeviceFacts facts;
  facts.name = device_name();
  facts.os = common::lossy_utf8(os_long_name(common::read_text("/etc/os-release").value_or("")));
  facts.chip = common::lossy_utf8(cpu_brand(common::read_text("/proc/cpuinfo").value_or("")));
  facts.memory = common::human_size(parse_meminfo(common::read_text("/proc/meminfo").value_or("")).total);

  // Links are resolved first: the disk that holds the folder is the one its
  // real path lies on. A root that does not exist yet is taken as written.
  std::string where = path.native();
  if (char* real = ::realpath(where.c_str(), nullptr)) {
    where = real;
    std::free(real);
  }
  auto mounts = parse_mountinfo(common::read_text("/proc/self/mountinfo").value_or(""));
  int chosen = choose_mount(mounts, where);
  struct statvfs vfs {};
  if (chosen >= 0 && ::statvfs(mounts[static_cast<std::size_t>(chosen)].mount_point.c_str(), &vfs) == 0)
    facts.disk_free = common::human_size(static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize);
  return facts;
}

const std::vector<Tool>& tool_table() {
  static const std::vector<Tool> table = {
      {"node", {"node"}},
      {"pnpm", {"pnpm"}},
      {"python", {"python3", "python"}},
      {"uv", {"uv"}},
      {"chromium", {"chromium"}},
  };
  return table;
}

std::string probe_tool_version(const std::vector<std::string>& candidates, const userenv::EnvList& env,
                               std::chrono::milliseconds limit) {
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  const std::string* path_value = userenv::get_var(env, "PATH");
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  for (const auto& name : candidates) {
    auto program = runtime::find_program(name, path_value, temp);
    if (!program) continue;
    proctree::Command command{.program = *program, .args = {"--version"}, .cwd = temp, .env = env};
    auto run = proctree::run_captured(std::move(command), static_cast<std::uint64_t>(nanos / 1'000'000'000),
                                      static_cast<std::uint32_t>(nanos % 1'000'000'000), false);
    if (!run || run->exit_code != 0) continue;
    for (std::string_view line : common::split_lines(run->output))
      if (!trim(line).empty()) return std::string(trim(line));
  }
  return "";
}

json machine_info(const userenv::EnvList& env, std::chrono::milliseconds probe_limit) {
  const MemoryFigures memory = parse_meminfo(common::read_text("/proc/meminfo").value_or(""));
  const auto& tools = tool_table();
  std::vector<std::string> versions(tools.size());
  {
    // One thread per tool, all joined here: the answer waits for the slowest.
    std::vector<std::jthread> probes;
    for (std::size_t i = 0; i < tools.size(); ++i)
      probes.emplace_back([&, i] { versions[i] = probe_tool_version(tools[i].candidates, env, probe_limit); });
  }
  json by_tool = json::object();
  for (std::size_t i = 0; i < tools.size(); ++i) by_tool[std::string(tools[i].key)] = versions[i];
  return json{{"arch", identity::arch()},
              {"memory_mb", {{"available", memory.available >> 20}, {"total", memory.total >> 20}}},
              {"os", identity::os()},
              {"shell", identity::shell()},
              {"versions", std::move(by_tool)}};
}

json machine_info() { return machine_info(userenv::fresh_env(), kProbeLimit); }

}  // namespace machine
