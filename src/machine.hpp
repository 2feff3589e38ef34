#pragma once
// What the system tells about the computer it runs on: the five display
// texts of the status snapshot, the "sys.info" answer, the computer's name
// and the byte-count text shared with the workspace list.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace machine {

// Display texts; as a record they keep this field order.
struct DeviceFacts {
  std::string name;
  std::string os;
  std::string chip;
  std::string memory;
  std::string disk_free;
  bool operator==(const DeviceFacts&) const = default;
};

template <class J>
void to_json(J& j, const DeviceFacts& f) {
  j = J::object();
  j["name"] = f.name;
  j["os"] = f.os;
  j["chip"] = f.chip;
  j["memory"] = f.memory;
  j["disk_free"] = f.disk_free;
}

// Facts for the disk that holds `path` (the workspace root). Reads /proc and
// /etc; may take a moment, never fails.
DeviceFacts device_facts(const std::filesystem::path& path);

// The "sys.info" answer: arch, memory_mb, os, shell and the versions of the
// developer tools, probed in parallel. Never fails.
json machine_info();

// "COMPUTERNAME" when set, else the host name; blank gives "我的电脑".
std::string device_name();

// 1023 B, 1.2 KB, 2 MB, 1.0 GB (units of 1024).
std::string human_size(std::uint64_t bytes);

// --- the pieces, exposed for tests ------------------------------------------

struct Mount {
  std::string mount_point;
  std::uint64_t available = 0;  // filled only for the chosen mount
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
