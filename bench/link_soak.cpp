// Soak of the platform link (not run by CI): a child process runs the link as
// the program does; this process plays a platform that misbehaves for a set
// number of minutes, through a TCP proxy that breaks connections at the byte
// level, and watches the child from outside.
//
//   bench_link_soak [--minutes N] [--seed S]
//
// Platform side: floods of remote calls, closes with random codes (4409
// included), drops, silence past the idle limit, tunnels opened and then
// used by local clients that abandon their connection, reset it or
// half-close it. Proxy side (the link's connection and every tunnel's):
// resets in the middle of a frame, partial frames followed by silence,
// half-closes. At the
// end it prints crashes, replies lost on connections that stayed healthy
// (the only ones where every reply is owed), and the child's open
// descriptors, threads and resident memory after warm-up and at the end.
// Exit status 1 when a goal is missed: a crash, a lost reply, more
// descriptors or threads, or memory growth of 10% or more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/tasks.hpp"
#include "hub/status_hub.hpp"
#include "jobs/host.hpp"
#include "link/credentials.hpp"
#include "link/link_slot.hpp"
#include "link/tunnel.hpp"
#include "link/ws.hpp"
#include "peers/fake_platform.hpp"
#include "peers/memory_credential_store.hpp"
#include "peers/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakePlatform;
using testing_support::PeerSession;

// The link's time constants in the child, shrunk so that faults come often.
constexpr auto kIdle = 1500ms;
const ws::Timings kTimings{.second = 50ms, .heartbeat = 500ms, .idle = kIdle, .standby = 300ms, .handshake = 2s};

// ---- the child: the link as the program runs it -----------------------------

[[noreturn]] void run_child(uint16_t port, const fs::path& dir) {
  auto hub = state::make_hub([](const std::string&, const json&) {}, {}, dir / "root");
  auto host = std::make_shared<host::Host>(dir / "runtime", dir / "bin");
  auto store = std::make_shared<peers::MemoryCredentialStore>();
  static lib::AppState app;
  credentials::DeviceCredential credential{"soak-device", "soak-token"};
  const std::string ws_base = "ws://127.0.0.1:" + std::to_string(port) + "/api/v1";
  tunnel::raise_open_file_limit();
  auto tunnels = tunnel::new_tunnels(dir / "tunnels.json");
  tunnel::set_connection(*tunnels, ws_base, credential.device_token);
  ws::spawn_link(ws::LinkParams{
      .app_state = &app,
      .emit = [](const std::string&, const json&) {},
      .ws_base = ws_base,
      .device_token = credential.device_token,
      .workspace_root = dir / "root",
      .api_origin = "http://127.0.0.1:" + std::to_string(port) + "/",
      .credential = credential,
      .user_id = 1,
      .token = lib::ConnectToken(),
      .hub = hub,
      .host = host,
      .credentials = store,
      .timings = kTimings,
      .extra_ca_file = {},
      .methods = std::make_shared<const rpc::Methods>(rpc::Methods{tunnel::open_method(tunnels)}),
  });
  for (;;) pause();
}

// ---- watching the child from outside ------------------------------------------

struct Sample {
  long fds = 0, threads = 0, rss_kb = 0;
};

Sample sample(pid_t pid) {
  Sample s;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec))
    ++s.fds;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) s.rss_kb = std::atol(line.c_str() + 6);
  }
  return s;
}

// The child's open descriptors, sockets with their TCP ports and state (for
// telling which ones stayed).
void print_fds(pid_t pid) {
  std::map<std::string, std::string> tcp;  // inode -> "local -> remote state"
  std::ifstream net("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(net, line);
  while (std::getline(net, line)) {
    char local[64], remote[64], inode[32];
    unsigned st = 0;
    if (std::sscanf(line.c_str(), "%*s %63s %63s %x %*s %*s %*s %*s %*s %31s", local, remote, &st, inode) != 4) continue;
    auto port = [](const char* a) { return std::to_string(std::strtoul(std::strchr(a, ':') + 1, nullptr, 16)); };
    tcp[inode] = port(local) + " -> " + port(remote) + " state " + std::to_string(st);
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::string target = fs::read_symlink(it->path(), ec).string();
    std::string note;
    if (target.starts_with("socket:[")) {
      auto found = tcp.find(target.substr(8, target.size() - 9));
      if (found != tcp.end()) note = "  tcp " + found->second;
    }
    std::printf("    fd %s: %s%s\n", it->path().filename().c_str(), target.c_str(), note.c_str());
  }
}

pid_t start_child(uint16_t port, const fs::path& dir) {
  std::string port_text = std::to_string(port), dir_text = dir.string();
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--child"), port_text.data(),
                  dir_text.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
    std::perror("posix_spawn");
    std::exit(2);
  }
  return pid;
}

// ---- the proxy: byte-level faults between the link and the platform ----------

enum class Fault { none, reset_mid_frame, partial_then_silence, half_close, count };
const char* fault_name(Fault f) {
  switch (f) {
    case Fault::none: return "none";
    case Fault::reset_mid_frame: return "reset mid-frame";
    case Fault::partial_then_silence: return "partial frame, then silence";
    case Fault::half_close: return "half-close";
    default: return "?";
  }
}

struct Proxy {
  int listener = -1;
  uint16_t port = 0;
  uint16_t upstream = 0;
  std::atomic<bool> faults_on{true};
  std::atomic<bool> current_clean{false};  // the newest connection passes untouched
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::mt19937 rng;
  std::map<Fault, int> counts;
  std::vector<std::thread> threads;

  void bind_listener() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 64) != 0) {
      std::perror("proxy");
      std::exit(2);
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }

  void start() {
    threads.emplace_back([this] { accept_loop(); });
  }

  void stop() {
    stopping = true;
    ::shutdown(listener, SHUT_RDWR);
    for (auto& t : threads) t.join();
    ::close(listener);
  }

  void accept_loop() {
    while (!stopping) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      Fault fault = Fault::none;
      size_t budget = 0;
      {
        std::lock_guard lock(mu);
        if (faults_on && rng() % 100 < 45) {
          fault = static_cast<Fault>(1 + rng() % (static_cast<int>(Fault::count) - 1));
          budget = 100 + rng() % 20000;  // bytes towards the link before the fault
        }
        counts[fault]++;
      }
      threads.emplace_back([this, client, fault, budget] { pump(client, fault, budget); });
    }
  }

  static void reset(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
  }

  void pump(int client, Fault fault, size_t budget) {
    int server = testing_support::connect_loopback(upstream);
    if (server < 0) {
      reset(client);
      return;
    }
    bool to_client_open = true, silent = false, first = true;
    char buf[16384];
    for (;;) {
      if (stopping) break;
      pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(silent ? 0 : POLLIN), 0}};
      if (::poll(p, 2, 200) < 0) break;
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        // The request line tells the link's connection from a tunnel's.
        if (first && std::string_view(buf, static_cast<size_t>(n)).find("/local-runtime/connect") != std::string_view::npos)
          current_clean = fault == Fault::none;
        first = false;
        if (::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      if (!silent && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = ::read(server, buf, sizeof buf);
        if (n <= 0) break;
        size_t give = static_cast<size_t>(n);
        bool strike = fault != Fault::none && give >= budget;
        // Striking cuts the chunk: whatever frame it carries arrives in part.
        if (strike) give = budget > 1 ? budget / 2 : 1;
        if (to_client_open && ::send(client, buf, give, MSG_NOSIGNAL) != static_cast<ssize_t>(give)) break;
        if (!strike) {
          if (fault != Fault::none) budget -= give;
          continue;
        }
        if (fault == Fault::reset_mid_frame) {
          reset(client);
          ::close(server);
          return;
        }
        if (fault == Fault::partial_then_silence) {
          silent = true;  // the link must give up on its own (idle limit)
        } else {  // half_close: the link reads an end, its writes still arrive
          ::shutdown(client, SHUT_WR);
          to_client_open = false;
          silent = true;
        }
        fault = Fault::none;
      }
    }
    ::close(server);
    ::close(client);
  }
};

// ---- tunnels: the target the platform joins them to, and local clients ------

// Echoes every connection until its end, then ends its own sending.
struct EchoTarget {
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::vector<std::thread> threads;
  std::mutex mu;

  void start() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 64);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    threads.emplace_back([this] {
      while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mu);
        threads.emplace_back([this, fd] {
          char buf[16384];
          for (;;) {
            pollfd ready{fd, POLLIN, 0};
            if (stopping || ::poll(&ready, 1, 200) < 0) break;
            if (!ready.revents) continue;
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
        });
      }
    });
  }
  void stop() {
    stopping = true;
    threads.front().join();
    std::lock_guard lock(mu);
    for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
    ::close(listener);
  }
};

enum class ClientEnd { abandon, reset, half_close };

// One local client of a tunnel: connects, sends, and leaves as `how` says.
// True when a half-closing client got its bytes back before the end.
bool tunnel_client(uint16_t port, ClientEnd how, std::mt19937& rng) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  std::string data(1 + rng() % 100000, 'z');
  ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  bool echoed = false;
  if (how == ClientEnd::reset) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  } else if (how == ClientEnd::half_close) {
    ::shutdown(fd, SHUT_WR);
    size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
    echoed = got == data.size();
  }
  ::close(fd);
  return echoed;
}

// ---- the platform's side ---------------------------------------------------

struct Figures {
  int sessions = 0, calls = 0, replies = 0, lost = 0, crashes = 0;
  int tunnels_opened = 0, tunnel_clients = 0, half_closes = 0, half_closes_echoed = 0;
  std::map<std::string, int> endings;
};

json call_of(int id, std::mt19937& rng) {
  static const std::vector<std::pair<std::string, json>> calls = {
      {"info", nullptr},
      {"sys.info", json::object()},
      {"fs.stat", {{"path", "."}}},
      {"list_files", {{"path", "."}}},
      {"exec", {{"command", "echo soak"}, {"timeout_sec", 5}}},
      {"job.list", {{"workspace", "."}}},
      {"no.such.method", json::object()},
  };
  const auto& [method, params] = calls[rng() % calls.size()];
  json m = {{"t", "rpc"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = params;
  return m;
}

// Pings a session while it lasts (a healthy platform is never silent for
// the idle limit), until stopped.
class Keepalive {
 public:
  explicit Keepalive(std::shared_ptr<PeerSession> s)
      : thread_([this, s] {
          while (!stop_ && !s->ended()) {
            s->ping();
            for (int i = 0; i < 8 && !stop_; ++i) std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Keepalive() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Sends `n` calls, then collects replies until all are in, the session ends
// or ten seconds pass; returns the replies received.
int flood(PeerSession& s, int n, int& next_id, std::mt19937& rng) {
  std::map<int, std::string> open;
  for (int i = 0; i < n; ++i) {
    json call = call_of(next_id++, rng);
    open[call["id"].get<int>()] = call["method"];
    s.send_json(call);
  }
  int got = 0;
  auto deadline = Clock::now() + 30s;
  while (got < n && Clock::now() < deadline) {
    auto reply = s.next_json(200ms);
    if (reply) {
      if ((*reply)["t"] == "reply") {
        ++got;
        if ((*reply)["id"].is_number()) open.erase((*reply)["id"].get<int>());
      }
      continue;
    }
    if (s.ended()) break;
  }
  if (!open.empty() && !s.ended()) {
    std::map<std::string, int> by_method;
    for (const auto& [id, method] : open) by_method[method]++;
    for (const auto& [method, count] : by_method) std::printf("  no reply: %s x%d\n", method.c_str(), count);
  }
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--child") run_child(static_cast<uint16_t>(std::atoi(argv[2])), argv[3]);

  double minutes = 3;
  unsigned seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--minutes") minutes = std::atof(argv[i + 1]);
    if (std::string(argv[i]) == "--seed") seed = static_cast<unsigned>(std::atol(argv[i + 1]));
  }
  std::printf("link soak: %.1f min, seed %u\n", minutes, seed);
  std::fflush(stdout);

  testing_support::TempDir dir;
  fs::create_directories(dir / "root");
  Proxy proxy;
  proxy.rng.seed(seed);
  proxy.bind_listener();
  // The child starts before any thread of this process exists.
  pid_t child = start_child(proxy.port, dir.path());

  FakePlatform platform;
  EchoTarget echo;
  echo.start();
  proxy.upstream = platform.port();
  proxy.start();
  std::mt19937 rng(seed + 1);
  Figures f;
  int next_id = 1;

  const auto start = Clock::now();
  const auto total = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));
  const auto warm_until = start + std::max<Clock::duration>(total / 3, 20s);
  const auto end_at = start + total;
  std::optional<Sample> warm;

  auto check_child = [&] {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) != child) return;
    f.crashes++;
    std::printf("CRASH: the link's process ended (%s %d); restarted\n",
                WIFSIGNALED(status) ? "signal" : "exit", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    std::fflush(stdout);
    child = start_child(proxy.port, dir.path());
    warm.reset();  // figures of a new process are not comparable
  };

  // "tunnel.open" of target `k` (0 to 2): each keeps its own listening port.
  auto open_tunnel = [&](PeerSession& s, int k) -> std::optional<uint16_t> {
    const std::string target = "127.0.0.1:" + std::to_string(echo.port) + "#" + std::to_string(k);
    s.send_json({{"t", "rpc"}, {"id", next_id++}, {"method", "tunnel.open"}, {"params", {{"target", target}}}});
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline && !s.ended();) {
      auto reply = s.next_json(200ms);
      if (reply && (*reply)["t"] == "reply" && (*reply)["ok"] == true) return (*reply)["result"]["port"].get<uint16_t>();
    }
    return std::nullopt;
  };

  // One healthy session with a flood: the measuring point, start and end
  // alike. Every tunnel target is open by then (their listeners stay).
  auto settle = [&]() -> bool {
    proxy.faults_on = false;
    for (auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
      check_child();
      auto s = platform.wait_session(2s);
      if (!s || !proxy.current_clean) continue;
      Keepalive keepalive(s);
      int got = flood(*s, 50, next_id, rng);
      if (got != 50) continue;
      bool tunnels = true;
      for (int k = 0; k < 3; ++k) tunnels = tunnels && open_tunnel(*s, k);
      if (!tunnels) continue;
      std::this_thread::sleep_for(12s);  // idle pool threads retire after 10 s
      if (s->ended()) continue;
      proxy.faults_on = true;
      s->close(1000);
      return true;
    }
    proxy.faults_on = true;
    return false;
  };

  while (Clock::now() < end_at) {
    check_child();
    if (!warm && Clock::now() >= warm_until) {
      if (settle()) {
        warm = sample(child);
        if (std::getenv("SOAK_FDS")) print_fds(child);
        std::printf("after warm-up: %ld fds, %ld threads, %ld kB resident\n", warm->fds, warm->threads, warm->rss_kb);
        std::fflush(stdout);
      }
      continue;
    }
    auto s = platform.wait_session(3s);
    if (!s) continue;
    f.sessions++;
    const bool clean = proxy.current_clean;
    Keepalive keepalive(s);
    // Some floods, then one way for the session to end.
    for (int rounds = 1 + static_cast<int>(rng() % 3); rounds > 0 && !s->ended(); --rounds) {
      int n = 10 + static_cast<int>(rng() % 190);
      int got = flood(*s, n, next_id, rng);
      f.calls += n;
      f.replies += got;
      if (clean && !s->ended() && got < n) {
        f.lost += n - got;
        std::printf("LOST: %d of %d replies on a healthy session\n", n - got, n);
      }
    }
    // Tunnels to one of three targets (each keeps its port), used by a few
    // clients that leave in every way there is.
    if (!s->ended() && rng() % 2 == 0) {
      std::optional<uint16_t> local = open_tunnel(*s, static_cast<int>(rng() % 3));
      if (local) {
        f.tunnels_opened++;
        for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
          auto how = static_cast<ClientEnd>(rng() % 3);
          f.tunnel_clients++;
          bool echoed = tunnel_client(*local, how, rng);
          if (how == ClientEnd::half_close) {
            f.half_closes++;
            f.half_closes_echoed += echoed;
          }
        }
      }
    }
    if (s->ended()) {
      f.endings["ended by the proxy's fault"]++;
      continue;
    }
    static const uint16_t codes[] = {1000, 1001, 1008, 1011, 4000, 4409, 4409};
    switch (rng() % 4) {
      case 0:
      case 1: {
        uint16_t code = codes[rng() % std::size(codes)];
        f.endings["close " + std::to_string(code)]++;
        s->close(code);
        break;
      }
      case 2:
        f.endings["drop"]++;
        s->drop();
        break;
      default:
        f.endings["silence past the idle limit"]++;
        keepalive.stop();
        s->wait_ended(kIdle * 3);
        break;
    }
    s->wait_ended(5s);
  }

  std::optional<Sample> last;
  if (warm && settle()) last = sample(child);
  if (warm && last && last->fds > warm->fds) {
    std::printf("descriptors of the link's process at the end:\n");
    print_fds(child);
  }
  check_child();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  proxy.stop();
  echo.stop();

  std::printf("\nsessions %d, calls %d, replies %d, lost on healthy sessions %d, crashes %d\n", f.sessions, f.calls,
              f.replies, f.lost, f.crashes);
  std::printf("tunnels opened %d, local clients %d, half-closing clients %d (echo complete for %d)\n", f.tunnels_opened,
              f.tunnel_clients, f.half_closes, f.half_closes_echoed);
  for (const auto& [how, n] : f.endings) std::printf("  session end: %-30s %d\n", how.c_str(), n);
  for (const auto& [fault, n] : proxy.counts) std::printf("  connection fault: %-28s %d\n", fault_name(fault), n);
  bool ok = f.crashes == 0 && f.lost == 0;
  if (warm && last) {
    double growth = 100.0 * static_cast<double>(last->rss_kb - warm->rss_kb) / static_cast<double>(warm->rss_kb);
    std::printf("fds     %ld -> %ld\nthreads %ld -> %ld\nrss     %ld kB -> %ld kB (%+.1f%%)\n", warm->fds, last->fds,
                warm->threads, last->threads, warm->rss_kb, last->rss_kb, growth);
    ok = ok && last->fds <= warm->fds && last->threads <= warm->threads && growth < 10.0;
  } else {
    std::printf("no comparable samples (too short, or the link never settled)\n");
    ok = false;
  }
  std::printf("%s\n", ok ? "GOALS MET" : "GOALS MISSED");
  return ok ? 0 : 1;
}
