#include "ops/machine.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "common/files.hpp"
#include "common/identity.hpp"
#include "jobs/proctree.hpp"
#include "peers/support.hpp"

namespace {

TEST(Mounts, LongestLeadingMountPointWinsComponentByComponent) {
  std::vector<machine::Mount> mounts = {
      {"/"}, {"/home"}, {"/home/user/ws"}, {"/ho"}, {"/data"}, {"/data"}, {"/mnt/my disk"},
  };
  struct Case {
    const char* path;
    int index;
  } cases[] = {
      {"/home/user/ws/app", 2},
      {"/home/user/ws", 2},
      {"/home/user/wsx", 1},  // "ws" is not a leading component of "wsx"
      {"/home", 1},
      {"/house"},  // "/ho" matches text but not a component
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
}

// ---------------------------------------------------------------- tool probes

// A folder of small fake tools, and an environment whose PATH is that folder.
class Probes : public ::testing::Test {
 protected:
  void SetUp() override { proctree::init_process(); }

  void tool(const std::string& name, const std::string& body) {
    auto path = tools / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
  userenv::EnvList env() const { return {{"PATH", tools.path().native()}, {"PROBE_MARK", "from-env"}}; }

  testing_support::TempDir tools;
};

TEST_F(Probes, FirstCandidateWithAVersionWins) {
  tool("node", "echo v20.11.0");
  tool("pnpm", "printf '\\n   \\n  9.1.0  \\r\\nlater\\n'");
  tool("failing", "echo 3.99; exit 1");
  tool("blank", "printf '\\n \\n'");
  tool("python", "echo Python 3.11.2");
  tool("stderr-only", "echo 'Tool 1.0' >&2");
  tool("hangs", "exec /bin/sleep 30");
  tool("shows-env", "echo \"$PROBE_MARK in $(/bin/pwd) with $#: $1\"");
  std::ofstream(tools / "not-executable") << "#!/bin/sh\necho 1\n";
  const std::string temp = std::filesystem::temp_directory_path().native();

  using std::chrono_literals::operator""ms;
  struct Case {
    std::vector<std::string> candidates;
    std::string version;
  } cases[] = {
      {{"node"}, "v20.11.0"},
      {{"pnpm"}, "9.1.0"},  // blank lines skipped, blanks and the carriage return trimmed
      {{"failing", "python"}, "Python 3.11.2"},
      {{"blank", "python"}, "Python 3.11.2"},
      {{"missing", "python"}, "Python 3.11.2"},
      {{"not-executable", "python"}, "Python 3.11.2"},
      {{"hangs", "node"}, "v20.11.0"},  // the limit ends the first, the second answers
      {{"stderr-only"}, ""},           // only standard output counts
      {{"missing"}, ""},
      {{(tools / "node").native()}, "v20.11.0"},
      {{"shows-env"}, "from-env in " + temp + " with 1: --version"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(machine::probe_tool_version(c.candidates, env(), 500ms), c.version) << c.candidates.front();

  userenv::EnvList no_path = {{"HOME", "/"}};
  EXPECT_EQ(machine::probe_tool_version({"node"}, no_path, 500ms), "");
}

TEST_F(Probes, SysInfoProbesAllToolsAtOnce) {
  // Each tool notes when it starts and ends; running in parallel, every one
  // has started before the first one ends.
  const std::string log = (tools / "log").native();
  for (const char* name : {"node", "pnpm", "python3", "uv", "chromium"})
    tool(name, std::string("echo start >> ") + log + "; /bin/sleep 1; echo end >> " + log + "; echo " + name + "-1.0");
  json info = machine::machine_info(env(), std::chrono::seconds(10));

  EXPECT_EQ(info["versions"], (json{{"chromium", "chromium-1.0"},
                                    {"node", "node-1.0"},
                                    {"pnpm", "pnpm-1.0"},
                                    {"python", "python3-1.0"},
                                    {"uv", "uv-1.0"}}));
  std::ifstream in(log);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) events.push_back(line);
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(std::count(events.begin(), events.begin() + 5, "start"), 5);

  EXPECT_EQ(info["arch"], identity::arch());
  EXPECT_EQ(info["os"], "linux");
  EXPECT_EQ(info["shell"], "bash");
  auto mem = machine::parse_meminfo(*common::read_file("/proc/meminfo"));
  EXPECT_EQ(info["memory_mb"]["total"], mem.total >> 20);
  EXPECT_TRUE(info["memory_mb"]["available"].is_number_unsigned());
  EXPECT_EQ(common::dump(info).substr(0, 9), "{\"arch\":\"");
}

TEST_F(Probes, MissingToolsGiveEmptyVersionsNotErrors) {
  json info = machine::machine_info(env(), std::chrono::seconds(5));
  EXPECT_EQ(info["versions"], (json{{"chromium", ""}, {"node", ""}, {"pnpm", ""}, {"python", ""}, {"uv", ""}}));
}

}  // namespace
