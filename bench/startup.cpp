// Start-up of the program against a bare WebKitGTK window written in C
// (bench_minimal_webview) showing the same built-in page: the time from exec
// until the window titled as window "main" is mapped, and the proportional
// set size (PSS) of the whole process tree (web and network processes and
// helpers included) once it has settled. Runs on a display of its own (Xvfb,
// a session bus, an unlocked keyring and a window manager, as the tests
// have), the two alternating; prints min/median/max of the ratios.
//
// Offline start: the program's web origin does not answer, so its probe
// fails and it shows the built-in page; the bare window shows that page from
// the same folder. Online start, only in a build whose web origin is
// http://127.0.0.1:PORT (scripts/build -DZORBU_WEB_ORIGIN=http://127.0.0.1:47831):
// this bench serves the same page there, the program probes the origin,
// fetches its console script and loads the page as it would the platform's,
// and the bare window loads the same page URL. An online start counts until
// the window is mapped and the origin has served the last file the start
// asked for.
//   bench_startup [runs (5)] [settle seconds (5)]
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "peers/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kTitle = "AI佐尔布";

std::vector<std::string> g_env;  // the environment of every contender

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keep_fd = -1,
            bool own_group = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data()) != 0) pid = -1;
  if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, FD_CLOEXEC);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// A line a starting daemon writes to the descriptor it was given.
std::string first_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 10000) > 0 && ::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::string read_from(const std::vector<std::string>& args, const std::vector<std::string>& env, pid_t& pid) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return {};
  std::vector<std::string> a = args;
  for (auto& s : a)
    if (auto at = s.find("FD"); at != std::string::npos) s.replace(at, 2, std::to_string(p[1]));
  pid = spawn(a, env, p[1]);
  ::close(p[1]);
  std::string line = first_line(p[0]);
  ::close(p[0]);
  return line;
}

// Every process whose parent chain or process group leads to `root`.
std::set<pid_t> tree_of(pid_t root) {
  std::vector<std::pair<pid_t, std::pair<pid_t, pid_t>>> procs;  // pid -> (ppid, pgid)
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state;
    int ppid = 0, pgid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &ppid, &pgid) != 3) continue;
    procs.push_back({std::stoi(name), {ppid, pgid}});
  }
  std::set<pid_t> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : procs)
      if (!tree.contains(pid) && (tree.contains(parent.first) || parent.second == root)) grew = tree.insert(pid).second;
  }
  return tree;
}

// PSS and private (unshared) memory of one process, in KiB.
std::pair<long, long> memory_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  long pss = 0, own = 0;
  while (std::getline(in, line)) {
    if (line.rfind("Pss:", 0) == 0) pss = std::stol(line.substr(4));
    if (line.rfind("Private_Clean:", 0) == 0) own += std::stol(line.substr(14));
    if (line.rfind("Private_Dirty:", 0) == 0) own += std::stol(line.substr(14));
  }
  return {pss, own};
}

std::string property(Display* dpy, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1024, False, type, &actual, &format, &count, &after,
                         &data) == Success && data) {
    if (format == 8) out.assign(reinterpret_cast<char*>(data), count);
    if (format == 32 && count > 0) out = std::to_string(*reinterpret_cast<unsigned long*>(data));
    XFree(data);
  }
  return out;
}

// The mapped window (a frame of the window manager, or the window itself)
// holds the contender's window with the title.
bool holds_window_of(Display* dpy, Window w, pid_t pid, int depth = 0) {
  if (property(dpy, w, "_NET_WM_PID", XA_CARDINAL) == std::to_string(pid) &&
      property(dpy, w, "_NET_WM_NAME", XInternAtom(dpy, "UTF8_STRING", False)) == kTitle)
    return true;
  if (depth >= 2) return false;
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  bool found = false;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = holds_window_of(dpy, children[i], pid, depth + 1);
    if (children) XFree(children);
  }
  return found;
}


// The web origin of a bench build: the port of http://127.0.0.1:PORT, if
// that is what the program was built with.
std::optional<uint16_t> local_origin_port() {
  std::string_view origin = ZORBU_WEB_ORIGIN;
  constexpr std::string_view kLocal = "http://127.0.0.1:";
  if (!origin.starts_with(kLocal)) return std::nullopt;
  int port = std::atoi(std::string(origin.substr(kLocal.size())).c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// The page folder over HTTP/1.1 on 127.0.0.1, one connection at a time per
// thread, each answer closing its connection: "/assets/..." are files, the
// console script is empty, any other path is the page. Notes when it last
// answered.
class Origin {
 public:
  Origin(uint16_t port, fs::path folder) : folder_(std::move(folder)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 64) == 0;
    if (ok_)
      thread_ = std::thread([this] {
        for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;)
          std::thread([this, c] { answer(c); }).detach();
      });
  }
  ~Origin() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  void reset() { last_ = Clock::time_point{}; }
  Clock::time_point last_answer() const { return last_.load(); }

 private:
  void answer(int c) {
    std::string request;
    char buf[4096];
    for (ssize_t n; request.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
      request.append(buf, static_cast<size_t>(n));
    auto first_space = request.find(' ');
    auto second_space = request.find(' ', first_space + 1);
    std::string path = first_space == std::string::npos ? "/" : request.substr(first_space + 1, second_space - first_space - 1);
    path = path.substr(0, path.find('?'));
    std::string body, type = "text/html";
    if (path.starts_with("/assets/") && path.find("..") == std::string::npos) {
      std::ifstream in(folder_ / path.substr(1), std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      type = path.ends_with(".js") ? "text/javascript" : path.ends_with(".css") ? "text/css" : "application/octet-stream";
    } else if (path == "/__zorbu/console.js") {
      type = "text/javascript";
    } else {
      std::ifstream in(folder_ / "index.html", std::ios::binary);
      body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    std::string reply = head + (request.starts_with("HEAD ") ? std::string() : body);
    for (size_t at = 0; at < reply.size();) {
      ssize_t n = ::send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    last_ = Clock::now();
    ::close(c);
  }

  fs::path folder_;
  int fd_ = -1;
  bool ok_ = false;
  std::thread thread_;
  std::atomic<Clock::time_point> last_{};
};

struct Sample {
  double map_s = -1;
  long pss = 0;       // the whole tree
  long own = 0;       // the whole tree's private memory
  long main_pss = 0;  // the started process alone
  std::size_t processes = 0;
};

// With an origin, the start lasts until the window is mapped and the origin
// has served the last file asked for.
Sample run_one(Display* dpy, const std::vector<std::string>& args, int settle_s, Origin* origin = nullptr) {
  Sample s;
  if (origin) origin->reset();
  XSync(dpy, False);
  while (XPending(dpy)) {
    XEvent e;
    XNextEvent(dpy, &e);
  }
  const auto start = Clock::now();
  pid_t pid = spawn(args, g_env, -1, true);
  if (pid < 0) return s;
  const auto deadline = start + std::chrono::seconds(60);
  while (s.map_s < 0 && Clock::now() < deadline) {
    if (!XPending(dpy)) {
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(dpy, &e);
    if (e.type == MapNotify && holds_window_of(dpy, e.xmap.window, pid))
      s.map_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle_s));
  if (origin && s.map_s >= 0) {
    auto served = origin->last_answer();
    if (served == Clock::time_point{}) s.map_s = -1;  // the page never came
    else s.map_s = std::max(s.map_s, std::chrono::duration<double>(served - start).count());
  }
  for (pid_t p : tree_of(pid)) {
    auto [pss, own] = memory_kib(p);
    s.pss += pss;
    s.own += own;
    ++s.processes;
  }
  s.main_pss = memory_kib(pid).first;

  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return s;
}

void summary(const char* what, std::vector<double> v, const char* goal) {
  std::sort(v.begin(), v.end());
  std::printf("%s %.2f / %.2f / %.2f%s%s\n", what, v.front(), v[v.size() / 2], v.back(), *goal ? "  " : "", goal);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 5;
  const int settle_s = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const fs::path bin = fs::read_symlink("/proc/self/exe").parent_path();
  const std::vector<std::string> program = {(bin / "zorbu-desktop").native()};
  const std::vector<std::string> peer = {(bin / "bench_minimal_webview").native(), ZORBU_BENCH_PAGE_DIR};

  testing_support::TempDir home;
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  std::vector<std::string> base;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("HOME=") || kv.starts_with("XDG_") || kv.starts_with("DISPLAY=") ||
        kv.starts_with("DBUS_SESSION_BUS_ADDRESS=") || kv.starts_with("WAYLAND_DISPLAY="))
      continue;
    base.emplace_back(kv);
  }
  base.push_back("HOME=" + home.path().native());
  base.push_back("XDG_RUNTIME_DIR=" + (home / "run").native());
  base.push_back("NO_AT_BRIDGE=1");

  pid_t xvfb = -1, bus = -1, wm = -1;
  std::string display = read_from({"Xvfb", "-displayfd", "FD", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}, base, xvfb);
  std::string address = read_from({"dbus-daemon", "--session", "--nofork", "--print-address=FD"}, base, bus);
  auto stop_daemons = [&] {
    for (pid_t p : {wm, bus, xvfb})
      if (p > 0) ::kill(p, SIGTERM), ::waitpid(p, nullptr, 0);
  };
  if (display.empty() || address.empty()) {
    std::fprintf(stderr, "no display or session bus\n");
    stop_daemons();
    return 1;
  }
  g_env = base;
  g_env.push_back("DISPLAY=:" + display);
  g_env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  pid_t keyring = spawn({"sh", "-c", "printf zorbu-bench | gnome-keyring-daemon --unlock --components=secrets"}, g_env);
  if (keyring > 0) ::waitpid(keyring, nullptr, 0);
  wm = spawn({"openbox"}, g_env);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  Display* dpy = XOpenDisplay((":" + display).c_str());
  if (!dpy) {
    std::fprintf(stderr, "cannot open display :%s\n", display.c_str());
    stop_daemons();
    return 1;
  }
  XSelectInput(dpy, DefaultRootWindow(dpy), SubstructureNotifyMask);

  // One of each first: the program's first start writes its data folder, and
  // both fill the page cache.
  run_one(dpy, program, 1);
  run_one(dpy, peer, 1);
  std::vector<double> time_ratio, pss_ratio, own_ratio, prog_ms, peer_ms, prog_mib, peer_mib, prog_main_mib, peer_main_mib;
  std::size_t prog_procs = 0, peer_procs = 0;
  for (int i = 0; i < runs; ++i) {
    Sample a, b;
    if (i % 2 == 0) {
      a = run_one(dpy, program, settle_s);
      b = run_one(dpy, peer, settle_s);
    } else {
      b = run_one(dpy, peer, settle_s);
      a = run_one(dpy, program, settle_s);
    }
    if (a.map_s < 0 || b.map_s < 0) {
      std::fprintf(stderr, "run %d: a window was not mapped within 60 s\n", i);
      continue;
    }
    time_ratio.push_back(a.map_s / b.map_s);
    pss_ratio.push_back(static_cast<double>(a.pss) / static_cast<double>(b.pss));
    own_ratio.push_back(static_cast<double>(a.own) / static_cast<double>(b.own));
    prog_ms.push_back(a.map_s * 1e3);
    peer_ms.push_back(b.map_s * 1e3);
    prog_mib.push_back(static_cast<double>(a.pss) / 1024);
    peer_mib.push_back(static_cast<double>(b.pss) / 1024);
    prog_main_mib.push_back(static_cast<double>(a.main_pss) / 1024);
    peer_main_mib.push_back(static_cast<double>(b.main_pss) / 1024);
    prog_procs = a.processes;
    peer_procs = b.processes;
  }
  // Online starts: the same page from a local origin that answers.
  const auto online_port = local_origin_port();
  std::vector<double> online_ratio, online_prog_ms, online_peer_ms;
  if (online_port) {
    Origin origin(*online_port, ZORBU_BENCH_PAGE_DIR);
    std::vector<std::string> online_peer = peer;
    online_peer.push_back(std::string(ZORBU_WEB_ORIGIN) + "/chat/code");
    if (origin.ok()) {
      run_one(dpy, program, 1, &origin);
      run_one(dpy, online_peer, 1, &origin);
      for (int i = 0; i < runs; ++i) {
        Sample a, b;
        if (i % 2 == 0) {
          a = run_one(dpy, program, settle_s, &origin);
          b = run_one(dpy, online_peer, settle_s, &origin);
        } else {
          b = run_one(dpy, online_peer, settle_s, &origin);
          a = run_one(dpy, program, settle_s, &origin);
        }
        if (a.map_s < 0 || b.map_s < 0) {
          std::fprintf(stderr, "online run %d: a window or its page did not come within 60 s\n", i);
          continue;
        }
        online_ratio.push_back(a.map_s / b.map_s);
        online_prog_ms.push_back(a.map_s * 1e3);
        online_peer_ms.push_back(b.map_s * 1e3);
      }
    }
  }
  XCloseDisplay(dpy);
  stop_daemons();
  if (time_ratio.empty()) return 1;

  std::printf("start-up, program against a bare WebKitGTK window; %zu runs, min / median / max\n", time_ratio.size());
  summary("offline start, time to mapped, ratio:", time_ratio, "goal <= 1.1");
  summary("idle PSS of the tree, ratio:", pss_ratio, "goal <= 1.05");
  // PSS shares library pages among every process that maps them, other
  // programs' web views included; private memory is what is the tree's alone.
  summary("  private memory, ratio:", own_ratio, "");
  summary("program mapped (ms):", prog_ms, "");
  summary("peer mapped (ms):", peer_ms, "");
  summary("program PSS (MiB):", prog_mib, "");
  summary("peer PSS (MiB):", peer_mib, "");
  summary("  program process alone:", prog_main_mib, "");
  summary("  peer process alone:", peer_main_mib, "");
  std::printf("processes in the trees: program %zu, peer %zu\n", prog_procs, peer_procs);

  if (!online_ratio.empty()) {
    summary("online start / bare window:", online_ratio, "goal <= 1.1");
    summary("  program online (ms):", online_prog_ms, "");
    summary("  peer online (ms):", online_peer_ms, "");
  } else if (!online_port) {
    std::printf("online start: not measured (the web origin is %s; a build with "
                "-DZORBU_WEB_ORIGIN=http://127.0.0.1:PORT measures it)\n", ZORBU_WEB_ORIGIN);
  } else {
    std::printf("online start: not measured (the origin's port %u was taken, or no window came)\n", *online_port);
  }
  return 0;
}
