#include "machine.hpp"

#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <optional>

#include "peers/support.hpp"

namespace {

TEST(HumanSize, UnitsAndRoundingFollowTheTable) {
  struct Case {
    std::uint64_t n;
    const char* text;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1280, "1.2 KB"},  // 1.25: the tie goes to the even digit
      {1331, "1.3 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1 MB"},
      {1572864, "2 MB"},  // 1.5 -> 2
      {2621440, "2 MB"},  // 2.5 -> 2
      {1073741823, "1024 MB"},
      {1073741824, "1.0 GB"},
      {17179869184ull, "16.0 GB"},
      {UINT64_MAX, "17179869184.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::human_size(c.n), c.text) << c.n;
}

TEST(Mounts, LongestLeadingMountPointWinsComponentByComponent) {
  std::vector<machine::Mount> mounts = {
      {"/", 0}, {"/home", 0}, {"/home/user/ws", 0}, {"/ho", 0}, {"/data", 0}, {"/data", 0}, {"/mnt/my disk", 0},
  };
  struct Case {
    const char* path;
    int index;
  } cases[] = {
      {"/home/user/ws/app", 2},
      {"/home/user/ws", 2},
      {"/home/user/wsx", 1},  // "ws" is not a leading component of "wsx"
      {"/home", 1},
      {"/house", 0},  // "/ho" matches text but not a component
      {"/data/x", 5},  // the later of two equal mounts (mounted over the first)
      {"/mnt/my disk/a", 6},
      {"//home//user/ws/", 2},  // repeated separators are one
      {"/", 0},
      {"relative/path", -1},
      {"", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(machine::choose_mount(mounts, c.path), c.index) << c.path;
  EXPECT_EQ(machine::choose_mount({}, "/x"), -1);
}

TEST(Mounts, MountinfoGivesMountPointsInOrderUnescaped) {
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "35 22 0:30 / /proc rw,nosuid - proc proc rw\n"
      "40 22 8:2 / /mnt/my\\040disk rw - ext4 /dev/sda2 rw\n"
      "41 22 8:3 /sub /back\\134slash rw - ext4 /dev/sda3 rw\n"
      "garbage\n";
  auto mounts = machine::parse_mountinfo(text);
  std::vector<std::string> points;
  for (const auto& m : mounts) points.push_back(m.mount_point);
  EXPECT_EQ(points, (std::vector<std::string>{"/", "/proc", "/mnt/my disk", "/back\\slash"}));
}

TEST(SystemTexts, OsReleaseCpuinfoAndMeminfo) {
  EXPECT_EQ(machine::os_long_name("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(machine::os_long_name("NAME='Arch'\nVERSION=rolling\n"), "Arch rolling");
  EXPECT_EQ(machine::os_long_name("NAME=\"Say \\\"hi\\\"\"\n"), "Say \"hi\"");
  EXPECT_EQ(machine::os_long_name("PRETTY_NAME=\"  \"\n"), "linux");
  EXPECT_EQ(machine::os_long_name(""), "linux");

  EXPECT_EQ(machine::cpu_brand("processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t:  Intel(R) Xeon(R) CPU  \n"
                               "processor\t: 1\nmodel name\t: second\n"),
            "Intel(R) Xeon(R) CPU");
  EXPECT_EQ(machine::cpu_brand("processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\n"),
            "POWER9 (raw), altivec supported");
  EXPECT_EQ(machine::cpu_brand("processor\t: 0\nBogoMIPS\t: 50.00\n"), "");

  auto mem = machine::parse_meminfo("MemTotal:       16777216 kB\nMemFree:  1 kB\nMemAvailable:    8388608 kB\n");
  EXPECT_EQ(mem.total, 17179869184ull);
  EXPECT_EQ(mem.available, 8589934592ull);
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DeviceName, ComputerNameElseHostNameElseDefault) {
  utsname u{};
  ::uname(&u);
  const std::string host = u.nodename;
  struct Case {
    std::optional<std::string> computername;
    std::string name;
  } cases[] = {
      {std::nullopt, host},
      {" build-box \t", "build-box"},
      {"   ", "我的电脑"},  // set but blank: the host name is not asked
      {"", "我的电脑"},
      {"bad\xff", host},  // not valid text: as if unset
  };
  for (const auto& c : cases) {
    ScopedEnv env("COMPUTERNAME", c.computername);
    EXPECT_EQ(machine::device_name(), c.name) << c.computername.value_or("(unset)");
  }
}

TEST(DeviceFacts, ReadsThisMachine) {
  ScopedEnv env("COMPUTERNAME", "test-box");
  testing_support::TempDir dir;
  auto facts = machine::device_facts(dir.path());
  EXPECT_EQ(facts.name, "test-box");
  EXPECT_FALSE(facts.os.empty());
  EXPECT_NE(facts.memory, "0 B");
  EXPECT_FALSE(facts.disk_free.empty());
  EXPECT_EQ(machine::device_facts("relative/folder").disk_free, "");

  ojson record = facts;
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "os", "chip", "memory", "disk_free"}));
  json sorted = facts;
  EXPECT_EQ(sorted.begin().key(), "chip");
}

}  // namespace
