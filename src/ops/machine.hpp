#pragma once
// What the system tells about the computer it runs on: the five display
// texts of the status snapshot, the "sys.info" answer and the computer's
// name.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "hub/status_hub.hpp"
#include "jobs/userenv.hpp"

namespace machine {

// The five display texts of the status snapshot; the hub owns the type and
// its JSON forms.
using DeviceFacts = state::DeviceFacts;

// Facts for the disk that holds `path` (the workspace root). Reads /proc and
// /etc; may take a moment, never fails.
DeviceFacts device_facts(const std::filesystem::path& path);

// The "sys.info" answer: arch, memory_mb, os, shell and the versions of the
// developer tools, probed in parallel. Never fails.
json machine_info();

// One row of the tool table: the key under "versions" and the program names
// tried in order.
struct Tool {
  std::string_view key;
  std::vector<std::string> candidates;
};
const std::vector<Tool>& tool_table();

inline constexpr std::chrono::seconds kProbeLimit{15};

// machine_info with the probes' environment and time limit given.
json machine_info(const userenv::EnvList& env, std::chrono::milliseconds probe_limit);

// The first non-blank line, trimmed, that a candidate prints for "--version"
// (exit code 0, within the limit); "" when none does. Names without '/' are
// looked up on the environment's PATH; each run sees exactly `env`.
std::string probe_tool_version(const std::vector<std::string>& candidates, const userenv::EnvList& env,
                               std::chrono::milliseconds limit = kProbeLimit);

// "COMPUTERNAME" when set, else the host name; blank gives "我的电脑".
std::string device_name();

// --- the pieces, exposed for tests ------------------------------------------

struct Mount {
  std::string mount_point;
};

// Mount points of mountinfo text (/proc/self/mountinfo), in mount order.
std::vector<Mount> parse_mountinfo(std::string_view text);

// Index of the mount that holds `path`: the longest mount point that is a
// leading part of it, component by component; the later one at equal length
// (a mount over another). -1 when none.
int choose_mount(const std::vector<Mount>& mounts, std::string_view path);

struct MemoryFigures {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // bytes
};

// "PRETTY_NAME" of os-release text, else NAME and VERSION; "linux" when none.
std::string os_long_name(std::string_view os_release);

// Brand of the first processor listed in cpuinfo text, trimmed; "" when none.
std::string cpu_brand(std::string_view cpuinfo);

// Total and available memory of meminfo text.
MemoryFigures parse_meminfo(std::string_view meminfo);

}  // namespace machine
