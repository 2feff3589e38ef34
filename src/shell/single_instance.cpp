#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "common/fd_io.hpp"
#include "common/json.hpp"

namespace shell {
namespace {

bool make_address(const std::filesystem::path& path, sockaddr_un& addr) {
  std::string p = path.string();
  if (p.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return true;
}

// The second launch's wait for the answer: until EOF, a limit or a deadline,
// so that a running instance that never answers does not keep it.
std::string read_all(int fd, std::chrono::milliseconds budget) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + budget;
  char buf[4096];
  while (out.size() < 1024 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = common::read_some(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!make_address(socket_path, addr)) return false;
  // The running instance binds right after it took the lock; give it a moment.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < deadline) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string msg = common::dump(json{{"args", args}, {"cwd", cwd}});
      bool ok = common::write_all(s, msg);
      ::shutdown(s, SHUT_WR);
      std::string ack = read_all(s, std::chrono::seconds(3));
      ::close(s);
      return ok && ack == "ok";
    }
    ::close(s);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace

std::expected<std::unique_ptr<SingleInstance>, SingleInstance::HandedOver> SingleInstance::acquire(
    const std::filesystem::path& runtime_dir, const std::string& identifier, const std::vector<std::string>& args,
    const std::string& cwd) {
  std::unique_ptr<SingleInstance> self(new SingleInstance);
  std::filesystem::path lock_path = runtime_dir / (identifier + ".lock");
  self->socket_path_ = runtime_dir / (identifier + ".sock");
  std::error_code ec;
  std::filesystem::create_directories(runtime_dir, ec);
  self->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (self->lock_fd_ < 0) return self;  // no lock possible: run unguarded rather than not at all
  if (::flock(self->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    // Another instance holds the lock; if it cannot be reached it is on its
    // way out, and this launch still ends: a relaunch never comes this way.
    hand_over(self->socket_path_, args, cwd);
    return std::unexpected(HandedOver{});
  }
  sockaddr_un addr;
  if (make_address(self->socket_path_, addr)) {
    ::unlink(self->socket_path_.c_str());  // left by an instance that crashed; we hold the lock
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(s, 8) == 0) {
      ::chmod(self->socket_path_.c_str(), 0600);
      self->listen_fd_ = s;
    } else if (s >= 0) {
      ::close(s);
    }
  }
  return self;
}

struct SingleInstance::Client {
  SingleInstance* owner;
  int fd;
  std::string data;
  unsigned watch = 0;
  unsigned timer = 0;
};

namespace {

struct Launch {
  std::vector<std::string> args;
  std::string cwd;
};

// Only what a second launch sends counts: anything else is no launch.
std::optional<Launch> parse_launch(const std::string& text) {
  json msg = common::parse_outside(text);
  if (!msg.is_object() || !msg.contains("args") || !msg["args"].is_array() || !msg.contains("cwd") ||
      !msg["cwd"].is_string())
    return std::nullopt;
  Launch out;
  for (const auto& a : msg["args"]) {
    if (!a.is_string()) return std::nullopt;
    out.args.push_back(a.get<std::string>());
  }
  out.cwd = msg["cwd"].get<std::string>();
  return out;
}

}  // namespace

SingleInstance::SingleInstance() = default;

void SingleInstance::listen(OnSecond on_second, std::chrono::milliseconds per_client) {
  on_second_ = std::move(on_second);
  per_client_ = per_client;
  if (listen_fd_ < 0 || watch_) return;
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        // A bounded batch, so that a crowd connecting cannot hold the loop here.
        for (std::size_t i = 0; i < kMaxWaiting; ++i) {
          int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (c < 0) break;
          self->admit(c);
        }
        return G_SOURCE_CONTINUE;
      },
      this);
}

// The client's message is gathered as it comes, on the loop but never waited
// for there: a silent or slow client costs a descriptor until its time is up.
void SingleInstance::admit(int fd) {
  if (waiting_.size() >= kMaxWaiting) drop(*waiting_.front());
  auto& c = *waiting_.emplace_back(std::make_unique<Client>(Client{this, fd, {}}));
  c.watch = g_unix_fd_add(
      fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](int, GIOCondition, gpointer data) -> gboolean {
        auto* client = static_cast<Client*>(data);
        client->owner->read_from(*client);  // may end the client and this source
        return G_SOURCE_CONTINUE;
      },
      &c);
  c.timer = g_timeout_add(
      static_cast<guint>(per_client_.count()),
      [](gpointer data) -> gboolean {
        auto* client = static_cast<Client*>(data);
        client->timer = 0;  // this source ends with the return below
        client->owner->drop(*client);
        return G_SOURCE_REMOVE;
      },
      &c);
}

void SingleInstance::read_from(Client& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = common::read_some(c.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;  // the rest comes later
    if (n < 0) return drop(c);
    if (n == 0) break;
    c.data.append(buf, static_cast<std::size_t>(n));
    if (c.data.size() > kMaxMessage) return drop(c);
  }
  // The client ended its side: the message is whole.
  std::optional<Launch> launch = parse_launch(c.data);
  if (launch) (void)!::send(c.fd, "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
  drop(c);
  // Last: the callback may do anything, this listener's release included.
  if (launch && on_second_) on_second_(std::move(launch->args), std::move(launch->cwd));
}

void SingleInstance::drop(Client& c) {
  if (c.watch) g_source_remove(c.watch);
  if (c.timer) g_source_remove(c.timer);
  ::close(c.fd);
  waiting_.remove_if([&](const std::unique_ptr<Client>& p) { return p.get() == &c; });
}

void SingleInstance::release() {
  while (!waiting_.empty()) drop(*waiting_.front());
  if (watch_) {
    g_source_remove(watch_);
    watch_ = 0;
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
    listen_fd_ = -1;
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // drops the flock
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace shell
