#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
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

// Reads until EOF, a limit or a short deadline: the peer is a local process of
// the same user, but a stuck one must not stall the main loop for long.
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

void SingleInstance::listen(OnSecond on_second) {
  on_second_ = std::move(on_second);
  if (listen_fd_ < 0 || watch_) return;
  watch_ = g_unix_fd_add(
      listen_fd_, G_IO_IN,
      [](int fd, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<SingleInstance*>(data);
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return G_SOURCE_CONTINUE;
        std::string text = read_all(c, std::chrono::seconds(1));
        (void)!::write(c, "ok", 2);
        ::close(c);
        std::vector<std::string> args;
        std::string cwd;
        json msg = common::parse_outside(text);
        if (msg.is_object()) {
          if (msg.contains("args") && msg["args"].is_array())
            for (const auto& a : msg["args"])
              if (a.is_string()) args.push_back(a.get<std::string>());
          if (msg.contains("cwd") && msg["cwd"].is_string()) cwd = msg["cwd"].get<std::string>();
        }
        if (self->on_second_) self->on_second_(std::move(args), std::move(cwd));
        return G_SOURCE_CONTINUE;
      },
      this);
}

void SingleInstance::release() {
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
