// Bulk throughput of 1 GiB through a tunnel, with 1 and 16 connections, and
// the set-up time of a connection (connect, one byte there and back):
//   direct:     client -> TCP target                            (the limit)
//   tunnel:     client -> tunnel port -> program -> fake platform -> target
//   relay:      client -> relay       -> relay   -> target
//   websockify: client -> tunnel port -> program -> websockify    -> target
// The relay is the plain form of the tunnel's three hops: two copy relays,
// each a read / write loop over a 256 KiB buffer with one thread per
// direction, in this process, on the same cores, with the same client and
// target. Its first relay stands where the program's hop does, so the CPU
// each spends per GiB is told apart. The fake platform gets as many threads
// as this process has cores. The websockify chain carries the same bytes
// with websockify as the far end (skipped when missing or when asked).
// Tunnel and relay alternate which goes first from run to run; the summary
// gives min / median / max of each figure over the runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/tasks.hpp"
#include "link/tunnel.hpp"
#include "peers/fake_platform.hpp"
#include "peers/support.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kTotal = uint64_t{1} << 30;
constexpr int kSetupSamples = 200;

int tcp_connect(uint16_t port) {
  int fd = testing_support::connect_loopback(port);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Threads take their creator's name: main names itself before it starts the
// fake platform's thread and the run time's threads, so the CPU time of each
// hop can be told apart.
constexpr const char* kProgramThreads = "tunnel-io";
constexpr const char* kPlatformThreads = "fake-platform";
constexpr const char* kHarnessThreads = "bench";
constexpr const char* kRelayThreads = "relay-hop";
constexpr const char* kRelayFarThreads = "relay-far";

void name_this_thread(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

double ticks_to_seconds(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// utime + stime (+ cutime + cstime) of a /proc stat line.
double stat_cpu(const std::string& path, bool children, std::string* name = nullptr) {
  // read(2), not a stream: a thread that ends meanwhile fails the read, and
  // a stream would throw then.
  std::string text;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) text.assign(buf, static_cast<size_t>(n));
    ::close(fd);
  }
  auto open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return 0;
  if (name) *name = text.substr(open + 1, close - open - 1);
  std::stringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // After the name: the state is field 3 of proc(5), utime 14 ... cstime 17.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks_to_seconds(ticks);
}

// CPU seconds of this process's live threads named `name`.
double thread_cpu(const std::string& name) {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    double cpu = stat_cpu(task.path() / "stat", false, &comm);
    if (comm == name) total += cpu;
  }
  return total;
}

// A socket listening on an ephemeral loopback port; the port goes to `port`.
int listen_loopback(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 512);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// The target: per connection, echoes the first byte (the set-up probe), counts
// everything.
class Sink {
 public:
  Sink() {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] {
          // Not zero-filled: hundreds of set-up probes would pay for it.
          constexpr size_t kSize = 1 << 16;
          std::unique_ptr<char[]> buf(new char[kSize]);
          bool first = true;
          for (ssize_t n; (n = ::recv(c, buf.get(), kSize, 0)) > 0;) {
            if (first) ::send(c, buf.get(), 1, MSG_NOSIGNAL);
            first = false;
            received(static_cast<uint64_t>(n));
          }
          ::close(c);
        }).detach();
      }
    });
  }
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }

  void reset() {
    std::lock_guard lock(mu_);
    bytes_ = 0;
  }
  // Waits until `total` bytes arrived; the time the last of them came, or none.
  std::optional<Clock::time_point> wait_for(uint64_t total, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return bytes_ >= total; })) return std::nullopt;
    return last_;
  }
  uint64_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }

 private:
  void received(uint64_t n) {
    std::lock_guard lock(mu_);
    bytes_ += n;
    last_ = Clock::now();
    cv_.notify_all();
  }

  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t bytes_ = 0;
  Clock::time_point last_;
};


double this_thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A plain TCP relay: every accepted connection is joined to `next`, one
// thread per direction copying through a 256 KiB buffer. Its threads end
// with their connection, so each adds its CPU time to cpu_seconds() first.
class Relay {
 public:
  Relay(uint16_t next, const char* name) : next_(next), name_(name) {
    fd_ = listen_loopback(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int in = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        int out = tcp_connect(next_);
        if (out < 0) {
          ::close(in);
          continue;
        }
        int one = 1;
        ::setsockopt(in, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto pair = std::make_shared<Pair>(in, out);
        live_ += 2;
        std::thread([this, pair, in, out]() mutable { copy(std::move(pair), in, out); }).detach();
        std::thread([this, pair, in, out]() mutable { copy(std::move(pair), out, in); }).detach();
      }
    });
  }
  ~Relay() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    wait_idle();
  }
  uint16_t port() const { return port_; }
  double cpu_seconds() const { return cpu_ns_.load() / 1e9; }
  // Until every connection's threads have ended.
  void wait_idle() {
    while (live_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  struct Pair {
    Pair(int a, int b) : in(a), out(b) {}
    ~Pair() {
      ::close(in);
      ::close(out);
    }
    int in, out;
  };

  // The pair's descriptors close with the second of its two threads.
  void copy(std::shared_ptr<Pair> pair, int from, int to) {
    name_this_thread(name_);
    constexpr size_t kSize = 256 * 1024;
    std::unique_ptr<char[]> buf(new char[kSize]);
    for (ssize_t n; (n = ::recv(from, buf.get(), kSize, 0)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        ssize_t w = ::send(to, buf.get() + at, static_cast<size_t>(n - at), MSG_NOSIGNAL);
        if (w <= 0) {
          n = -1;
          break;
        }
        at += w;
      }
      if (n < 0) break;
    }
    ::shutdown(to, SHUT_WR);
    pair.reset();
    cpu_ns_ += static_cast<uint64_t>(this_thread_cpu() * 1e9);
    --live_;
  }

  uint16_t next_;
  const char* name_;
  int fd_;
  uint16_t port_;
  std::thread thread_;
  std::atomic<uint64_t> cpu_ns_{0};
  std::atomic<int> live_{0};
};

struct Bulk {
  double mb_per_s = 0;
  double program_cpu = 0;   // CPU s per GiB of the program's threads
  double platform_cpu = 0;  // and of the fake platform's
  uint64_t arrived = 0;
  bool intact = false;
};

// `connections` clients each send their share and hold their connection until
// the target has everything (a bridge that drops what it still holds at a
// client's close cannot lose the tail then). The time runs from the first
// connect to the last byte at the target.
Bulk bulk(Sink& sink, uint16_t port, int connections) {
  sink.reset();
  uint64_t each = kTotal / static_cast<uint64_t>(connections);
  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  double program_before = thread_cpu(kProgramThreads), platform_before = thread_cpu(kPlatformThreads);
  auto start = Clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < connections; ++i) {
    clients.emplace_back([&, port, each] {
      int fd = tcp_connect(port);
      if (fd < 0) return;
      std::vector<char> buf(1 << 18, 'x');
      uint64_t sent = 0;
      while (sent < each) {
        ssize_t n = ::send(fd, buf.data(), std::min<uint64_t>(buf.size(), each - sent), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<uint64_t>(n);
      }
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return finished; });
      ::close(fd);
    });
  }
  auto last = sink.wait_for(each * static_cast<uint64_t>(connections), std::chrono::seconds(300));
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  cv.notify_all();
  for (auto& c : clients) c.join();
  Bulk result;
  result.arrived = sink.bytes();
  result.intact = last.has_value();
  double gib = static_cast<double>(result.arrived) / static_cast<double>(uint64_t{1} << 30);
  result.program_cpu = (thread_cpu(kProgramThreads) - program_before) / gib;
  result.platform_cpu = (thread_cpu(kPlatformThreads) - platform_before) / gib;
  double seconds = std::chrono::duration<double>((last ? *last : Clock::now()) - start).count();
  result.mb_per_s = static_cast<double>(result.arrived) / seconds / 1e6;
  return result;
}

// Median of connect + one byte there and back.
double setup_us(uint16_t port) {
  std::vector<double> samples;
  for (int i = 0; i < kSetupSamples; ++i) {
    auto start = Clock::now();
    int fd = tcp_connect(port);
    if (fd < 0) continue;
    char byte = 'x';
    ::send(fd, &byte, 1, MSG_NOSIGNAL);
    bool answered = ::recv(fd, &byte, 1, MSG_WAITALL) == 1;
    auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    ::close(fd);
    if (answered) samples.push_back(took);
  }
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : samples[samples.size() / 2];
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// websockify in its own process group, quiet, bridging `listen` to the sink.
class Websockify {
 public:
  Websockify(const std::string& program, uint16_t listen, uint16_t target) : port_(listen) {
    std::vector<std::string> args = {program, "127.0.0.1:" + std::to_string(listen), "127.0.0.1:" + std::to_string(target)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only calls that are safe after a fork of a threaded process.
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      ::setpgid(0, 0);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
  }
  ~Websockify() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ready() {
    if (pid_ <= 0) return false;
    return testing_support::eventually(
        [&] {
          int fd = tcp_connect(port_);
          if (fd >= 0) ::close(fd);
          return fd >= 0;
        },
        std::chrono::seconds(10));
  }
  // CPU seconds of the bridge and of the children it has reaped.
  double cpu_seconds() const { return stat_cpu("/proc/" + std::to_string(pid_) + "/stat", true); }

 private:
  uint16_t port_;
  pid_t pid_ = -1;
};

std::string load_text() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// CPU columns: the program's hop, then the far end's (fake platform or
// websockify); empty for the direct line.
void row(const std::string& name, const Bulk& b, double limit, std::optional<double> far_cpu) {
  std::printf("  %-22s %9.0f %9.2f", name.c_str(), b.mb_per_s, b.mb_per_s / limit);
  if (far_cpu) std::printf(" %9.2f %9.2f", b.program_cpu, *far_cpu);
  std::printf("%s\n", b.intact ? "" : "  (bytes lost)");
}

// min / median / max of one figure over the runs.
struct Spread {
  std::vector<double> values;
  void add(double v) { values.push_back(v); }
  void print(const char* name) const {
    auto sorted = values;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.empty()) return;
    std::printf("%s: %.2f / %.2f / %.2f\n", name, sorted.front(), sorted[sorted.size() / 2], sorted.back());
  }
};

}  // namespace

// Arguments: the number of runs (5 unless given), then "--no-websockify" to
// leave that slow chain out of every run.
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  bool with_websockify = !(argc > 2 && std::string(argv[2]) == "--no-websockify");
  tunnel::raise_open_file_limit();
  ::signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
  name_this_thread(kHarnessThreads);
  std::printf("tunnel throughput: 1 GiB per run, %d runs, %d cores, load %s\n", runs, cores, load_text().c_str());

  Sink sink;
  std::string target = "127.0.0.1:" + std::to_string(sink.port());
  name_this_thread(kPlatformThreads);
  testing_support::FakePlatform platform(testing_support::FakePlatform::Transport::ws, cores);
  name_this_thread(kProgramThreads);
  (void)tasks::io();
  name_this_thread(kHarnessThreads);
  testing_support::TempDir dir;
  auto tunnels = tunnel::new_tunnels(dir / "tunnels.json");
  tunnel::set_connection(*tunnels, platform.ws_base(), "bench");
  auto tunnel_port = tunnel::open_tunnel(tunnels, target);
  if (!tunnel_port) {
    std::fprintf(stderr, "tunnel.open failed: %s\n", tunnel_port.error().c_str());
    return 1;
  }
  Relay relay_far(sink.port(), kRelayFarThreads);
  Relay relay(relay_far.port(), kRelayThreads);

  // The same program code, pointed at websockify instead of the fake platform
  // (websockify bridges every path to its one target).
  std::optional<Websockify> bridge;
  std::shared_ptr<tunnel::Tunnels> via;
  uint16_t via_port = 0;
  if (!with_websockify) {
  } else if (auto program = find_program("websockify")) {
    uint16_t listen = free_port();
    bridge.emplace(*program, listen, sink.port());
    if (bridge->ready()) {
      via = tunnel::new_tunnels(dir / "via-websockify.json");
      tunnel::set_connection(*via, "ws://127.0.0.1:" + std::to_string(listen), "bench");
      if (auto opened = tunnel::open_tunnel(via, target)) via_port = *opened;
    }
    if (!via_port) {
      std::printf("websockify did not come up: that comparison is skipped\n");
      bridge.reset();
    }
  } else {
    std::printf("websockify not found (Debian package websockify): that comparison is skipped\n");
  }

  // The relay's figures of one bulk run: its first relay's CPU stands for
  // the program's hop, its second's for the far end.
  auto through_relay = [&](int connections) {
    double hop_before = relay.cpu_seconds(), far_before = relay_far.cpu_seconds();
    Bulk b = bulk(sink, relay.port(), connections);
    relay.wait_idle();
    relay_far.wait_idle();
    double gib = static_cast<double>(b.arrived) / static_cast<double>(uint64_t{1} << 30);
    b.program_cpu = (relay.cpu_seconds() - hop_before) / gib;
    b.platform_cpu = (relay_far.cpu_seconds() - far_before) / gib;
    return b;
  };

  Spread one, sixteen, hop_cpu, one_direct, sixteen_direct, setup, setup_relay;
  for (int run = 1; run <= runs; ++run) {
    bool tunnel_first = run % 2 == 1;
    std::printf("\nrun %d of %d, load %s\n", run, runs, load_text().c_str());
    std::printf("  %-22s %9s %9s %9s %9s\n", "bulk", "MB/s", "/direct", "own hop", "far end");
    std::printf("  %-22s %9s %9s %9s %9s\n", "", "", "", "CPU s/GiB", "CPU s/GiB");
    for (int connections : {1, 16}) {
      std::string n = std::to_string(connections) + " conn";
      Bulk direct = bulk(sink, sink.port(), connections);
      Bulk through, plain;
      if (tunnel_first) {
        through = bulk(sink, *tunnel_port, connections);
        plain = through_relay(connections);
      } else {
        plain = through_relay(connections);
        through = bulk(sink, *tunnel_port, connections);
      }
      row("direct, " + n, direct, direct.mb_per_s, std::nullopt);
      row("tunnel, " + n, through, direct.mb_per_s, through.platform_cpu);
      row("relay, " + n, plain, direct.mb_per_s, plain.platform_cpu);
      std::printf("  %-22s %9.2f\n", "  tunnel / relay", through.mb_per_s / plain.mb_per_s);
      (connections == 1 ? one : sixteen).add(through.mb_per_s / plain.mb_per_s);
      (connections == 1 ? one_direct : sixteen_direct).add(through.mb_per_s / direct.mb_per_s);
      hop_cpu.add(through.program_cpu / plain.program_cpu);
      if (bridge) {
        double bridge_before = bridge->cpu_seconds();
        Bulk other = bulk(sink, via_port, connections);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its children reaped
        double gib = static_cast<double>(other.arrived) / static_cast<double>(uint64_t{1} << 30);
        row("websockify, " + n, other, direct.mb_per_s, (bridge->cpu_seconds() - bridge_before) / gib);
        std::printf("  %-22s %9.2f\n", "  tunnel / websockify", through.mb_per_s / other.mb_per_s);
      }
    }

    std::printf("  %-22s %9s %9s\n", "connect + 1 byte back", "p50 us", "/direct");
    double direct_us = setup_us(sink.port());
    double tunnel_us = 0, relay_us = 0;
    if (tunnel_first) {
      tunnel_us = setup_us(*tunnel_port);
      relay_us = setup_us(relay.port());
    } else {
      relay_us = setup_us(relay.port());
      tunnel_us = setup_us(*tunnel_port);
    }
    std::printf("  %-22s %9.1f %9.2f\n", "direct", direct_us, 1.0);
    std::printf("  %-22s %9.1f %9.2f\n", "tunnel", tunnel_us, tunnel_us / direct_us);
    std::printf("  %-22s %9.1f %9.2f\n", "relay", relay_us, relay_us / direct_us);
    setup.add(tunnel_us / direct_us);
    setup_relay.add(tunnel_us / relay_us);
    if (bridge) {
      double other_us = setup_us(via_port);
      std::printf("  %-22s %9.1f %9.2f\n", "websockify", other_us, other_us / direct_us);
      std::printf("  %-22s %9.2f\n", "  tunnel / websockify", tunnel_us / other_us);
    }
  }
  std::printf("\nover %d runs (min / median / max):\n", runs);
  one.print("tunnel / three-hop relay, 1 connection");
  sixteen.print("tunnel / three-hop relay, 16 connections");
  hop_cpu.print("program hop CPU / plain relay hop CPU");
  one_direct.print("tunnel / direct, 1 connection");
  sixteen_direct.print("tunnel / direct, 16 connections");
  setup.print("tunnel / direct, connect + 1 byte back (time)");
  setup_relay.print("tunnel / relay, connect + 1 byte back (time)");
  std::printf("\nload after: %s\n", load_text().c_str());
  bridge.reset();
  // The listeners go before the run time they belong to.
  via.reset();
  tunnels.reset();
  tasks::stop();
  return 0;
}
