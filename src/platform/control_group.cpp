#include "platform/control_group.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/fd_io.hpp"
#include "common/files.hpp"
#include "common/identity.hpp"

namespace cgroup {

namespace fs = std::filesystem;
using common::UniqueFd;

namespace {

// Reads a small file of the group at `dir` from its start.
std::optional<std::string> read_at(int dir, const char* name) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  if (!common::read_all(fd.get(), text)) return std::nullopt;
  return text;
}

bool write_at(int dir, const char* name, std::string_view text) {
  UniqueFd fd(::openat(dir, name, O_WRONLY | O_CLOEXEC));
  return fd && common::write_all(fd.get(), text);
}

// Where the v2 hierarchy is mounted: the unified layout's /sys/fs/cgroup, or
// /sys/fs/cgroup/unified beside the v1 controllers of a hybrid one.
std::optional<fs::path> hierarchy() {
  auto text = common::read_file("/proc/self/mountinfo");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || line.substr(dash + 3).substr(0, 8) != "cgroup2 ") continue;
    // id parent major:minor root mount-point ...
    std::string_view fields = line.substr(0, dash);
    for (int skip = 0; skip < 4; ++skip) fields.remove_prefix(std::min(fields.size(), fields.find(' ') + 1));
    std::string point(fields.substr(0, fields.find(' ')));
    if (point.find('\\') != std::string::npos) continue;  // an escaped blank: not a standard place
    return fs::path(point);
  }
  return std::nullopt;
}

// This process's group, from the "0::" line of /proc/self/cgroup.
std::string own_group() { return group_of(::getpid()); }

unsigned long long start_time_of(pid_t pid) {
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return 0;
  // Field 22, counted after the command name, which may hold blanks.
  auto at = text->rfind(')');
  if (at == std::string::npos) return 0;
  std::string_view rest = std::string_view(*text).substr(at + 2);
  for (int field = 3; field < 22; ++field) {
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return 0;
    rest.remove_prefix(blank + 1);
  }
  return std::strtoull(std::string(rest.substr(0, rest.find(' '))).c_str(), nullptr, 10);
}

// Set by `request_delegated_scope` when the service manager made one.
std::atomic<bool> g_delegated{false};

struct Instance {
  fs::path path;      // the instance group in the mounted hierarchy
  std::string name;   // as /proc/<pid>/cgroup names it
};

std::optional<Instance> make_instance() {
  const auto root = hierarchy();
  const std::string own = own_group();
  if (!root || own.empty() || own.front() != '/') return std::nullopt;
  const fs::path own_path = *root / own.substr(1);
  Instance instance;
  if (g_delegated) {
    // The scope holds us; we move to a leaf of our own so that the scope
    // itself holds no process beside its leaves.
    instance.path = own_path;
    instance.name = own;
    const fs::path main = own_path / "main";
    if (::mkdir(main.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
    UniqueFd dir(::open(main.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir || !write_at(dir.get(), "cgroup.procs", "0")) return std::nullopt;
  } else {
    if (::geteuid() != 0) return std::nullopt;
    const std::string name = instance_name(::getpid(), start_time_of(::getpid()));
    instance.path = own_path / name;
    instance.name = (own == "/" ? own : own + "/") + name;
    if (::mkdir(instance.path.c_str(), 0755) != 0 && errno != EEXIST) return std::nullopt;
  }
  // cgroup.kill came with Linux 5.14; without it a leaf cannot end its tree.
  if (::access((instance.path / "cgroup.kill").c_str(), W_OK) != 0) {
    if (!g_delegated) ::rmdir(instance.path.c_str());
    return std::nullopt;
  }
  return instance;
}

void end_leftovers_beside(const Instance& self) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(self.path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (entry.path() == self.path || !entry.is_directory(ec) || !left_by_ended_instance(name)) continue;
    UniqueFd dir(::open(entry.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) continue;
    kill(dir.get());
    if (wait_empty(dir.get(), std::chrono::seconds(2))) remove_tree(entry.path());
  }
}

const Instance* instance() {
  static const std::optional<Instance> made = [] {
    auto i = make_instance();
    if (i) end_leftovers_beside(*i);
    return i;
  }();
  return made ? &*made : nullptr;
}

std::atomic<std::uint64_t> g_next_leaf{0};
std::atomic<bool> g_given_up{false};

}  // namespace

bool available() { return !g_given_up && instance() != nullptr; }

void give_up() { g_given_up = true; }

common::SysResult<Leaf> make_leaf() {
  const Instance* in = instance();
  if (!in || g_given_up) return common::sys_fail("cgroup", ENOTSUP);
  const std::string leaf = "t" + std::to_string(g_next_leaf.fetch_add(1));
  Leaf out{in->path / leaf, in->name + "/" + leaf, {}};
  if (::mkdir(out.path.c_str(), 0755) != 0) return common::sys_fail("mkdir", errno);
  out.dir = UniqueFd(::open(out.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!out.dir) {
    const int code = errno;
    ::rmdir(out.path.c_str());
    return common::sys_fail("open", code);
  }
  return out;
}

bool kill(int dir) { return write_at(dir, "cgroup.kill", "1"); }

UniqueFd open_events(int dir) { return UniqueFd(::openat(dir, "cgroup.events", O_RDONLY | O_CLOEXEC)); }

bool events_say_empty(int events_fd) {
  char text[256];
  ssize_t n;
  do n = ::pread(events_fd, text, sizeof text - 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  text[n] = '\0';
  return std::strstr(text, "populated 0") != nullptr;
}

std::optional<bool> populated(int dir) {
  auto text = read_at(dir, "cgroup.events");
  if (!text) return std::nullopt;
  return text->find("populated 0") == std::string::npos;
}

std::vector<pid_t> procs(int dir) {
  std::vector<pid_t> out;
  auto text = read_at(dir, "cgroup.procs");
  if (!text) return out;
  const char* at = text->c_str();
  char* end = nullptr;
  for (long pid; (pid = std::strtol(at, &end, 10)), end != at; at = end) out.push_back(static_cast<pid_t>(pid));
  return out;
}

std::string group_of(pid_t pid) {
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/cgroup");
  if (!text) return {};
  const auto at = text->starts_with("0::") ? 0 : text->find("\n0::");
  if (at == std::string::npos) return {};
  const auto from = at == 0 ? 3 : at + 4;
  return text->substr(from, text->find('\n', from) - from);
}

bool wait_empty(int dir, std::chrono::milliseconds limit) {
  using clock = std::chrono::steady_clock;
  UniqueFd events = open_events(dir);
  if (!events) return true;  // the group is gone
  const auto deadline = clock::now() + limit;
  for (;;) {
    if (events_say_empty(events.get())) return true;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    if (left <= 0) return false;
    pollfd p{events.get(), POLLPRI, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX))) < 0 && errno != EINTR) return false;
  }
}

void remove_tree(const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec))
    if (entry.is_directory(ec)) remove_tree(entry.path());
  ::rmdir(path.c_str());
}

std::string instance_name(pid_t pid, unsigned long long start_time) {
  std::string name(identity::kIdentifier);
  name.append("-").append(std::to_string(pid)).append("-").append(std::to_string(start_time));
  return name;
}

bool left_by_ended_instance(std::string_view name) {
  const std::string_view prefix = identity::kIdentifier;
  if (!name.starts_with(prefix) || name.size() <= prefix.size() || name[prefix.size()] != '-') return false;
  if (name.ends_with(".scope")) name.remove_suffix(6);
  name.remove_prefix(prefix.size() + 1);
  const auto dash = name.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string pid_text(name.substr(0, dash)), start_text(name.substr(dash + 1));
  char* end = nullptr;
  const long pid = std::strtol(pid_text.c_str(), &end, 10);
  if (pid_text.empty() || *end != '\0' || pid <= 0 || pid > INT_MAX) return false;
  const unsigned long long start = std::strtoull(start_text.c_str(), &end, 10);
  if (start_text.empty() || *end != '\0') return false;
  // A live instance is the same pid with the same start time.
  return start_time_of(static_cast<pid_t>(pid)) != start;
}

void end_leftovers() {
  if (const Instance* self = instance()) end_leftovers_beside(*self);
}

void request_delegated_scope() {
  if (::geteuid() == 0 || g_delegated) return;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return;
  }
  const std::string unit = instance_name(::getpid(), start_time_of(::getpid())) + ".scope";
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a(sv)"));
  GVariantBuilder pids;
  g_variant_builder_init(&pids, G_VARIANT_TYPE("au"));
  g_variant_builder_add(&pids, "u", static_cast<guint32>(::getpid()));
  g_variant_builder_add(&props, "(sv)", "PIDs", g_variant_builder_end(&pids));
  g_variant_builder_add(&props, "(sv)", "Delegate", g_variant_new_boolean(TRUE));
  g_variant_builder_add(&props, "(sv)", "CollectMode", g_variant_new_string("inactive-or-failed"));
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
      "StartTransientUnit", g_variant_new("(ssa(sv)a(sa(sv)))", unit.c_str(), "fail", &props, nullptr),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return;
  }
  g_variant_unref(reply);
  // The manager moves us into the scope while it starts it; its answer comes
  // once the start job is queued, so the move is looked for, not assumed.
  for (int tries = 0; tries < 500; ++tries) {
    if (own_group().ends_with("/" + unit)) {
      g_delegated = true;
      return;
    }
    ::usleep(10'000);
  }
}

}  // namespace cgroup
