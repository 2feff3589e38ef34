// The socket listing against real sockets on the loopback addresses and a
// real child process that holds one.
#include "platform/socket_listing.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "common/unique_fd.hpp"

extern char** environ;

namespace {

using common::UniqueFd;
using socket_listing::Socket;

struct Bound {
  UniqueFd fd;
  Socket socket;  // as the listing should show it
};

// A TCP socket bound to `address` on a port the system picks; nullopt when
// the address is not there (a kernel without IPv6).
std::optional<Bound> bind_loopback(int family, const char* address) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, address, &in6->sin6_addr);
    len = sizeof *in6;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  const std::uint16_t port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                                     : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return Bound{std::move(fd), Socket{static_cast<std::uint64_t>(st.st_ino), port, family == AF_INET6}};
}

bool listed(const Socket& want) {
  auto sockets = socket_listing::listening_tcp();
  EXPECT_TRUE(sockets) << sockets.error().log_text();
  if (!sockets) return false;
  return std::ranges::any_of(
      *sockets, [&](const Socket& s) { return s.inode == want.inode && s.port == want.port && s.v6 == want.v6; });
}

std::unordered_set<std::uint64_t> inodes_of(pid_t pid) {
  std::unordered_set<std::uint64_t> out;
  socket_listing::socket_inodes(pid, out);
  return out;
}

// A child that holds `fd` as its descriptor 3 and does nothing.
pid_t spawn_holder(int fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fd, 3);
  char sleep[] = "sleep", forever[] = "infinity";
  char* argv[] = {sleep, forever, nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "sleep", &actions, nullptr, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

struct Family {
  const char* name;
  int family;
  const char* address;
};
constexpr Family kFamilies[] = {{"IPv4", AF_INET, "127.0.0.1"}, {"IPv6", AF_INET6, "::1"}};

TEST(SocketListing, ListeningSocketIsListedWithItsInodeAndPortUntilClosed) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto bound = bind_loopback(f.family, f.address);
    if (!bound && f.family == AF_INET6) continue;  // no ::1 here
    ASSERT_TRUE(bound);
    // Bound is not listening yet.
    EXPECT_FALSE(listed(bound->socket));
    ASSERT_EQ(::listen(bound->fd.get(), 4), 0);
    EXPECT_TRUE(listed(bound->socket));
    bound->fd.reset();
    EXPECT_FALSE(listed(bound->socket));
  }
}

// A connection, on either end, is not listening even on the same port.
TEST(SocketListing, ConnectionsAreNotListed) {
  auto server = bind_loopback(AF_INET, "127.0.0.1");
  ASSERT_TRUE(server);
  ASSERT_EQ(::listen(server->fd.get(), 4), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server->socket.port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  UniqueFd accepted(::accept4(server->fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(accepted);

  auto sockets = socket_listing::listening_tcp();
  ASSERT_TRUE(sockets) << sockets.error().log_text();
  std::unordered_set<std::uint64_t> listed_inodes;
  for (const auto& s : *sockets) listed_inodes.insert(s.inode);
  EXPECT_TRUE(listed_inodes.contains(server->socket.inode));
  for (int fd : {client.get(), accepted.get()}) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_FALSE(listed_inodes.contains(st.st_ino));
  }
}

// The owner is found among the descriptors of the process that holds the
// socket, which a caller finds through the parents' table.
TEST(SocketListing, OwnerIsTheProcessThatHoldsTheSocket) {
  for (const auto& f : kFamilies) {
    SCOPED_TRACE(f.name);
    auto bound = bind_loopback(f.family, f.address);
    if (!bound && f.family == AF_INET6) continue;
    ASSERT_TRUE(bound);
    ASSERT_EQ(::listen(bound->fd.get(), 4), 0);
    const std::uint64_t inode = bound->socket.inode;
    EXPECT_TRUE(inodes_of(::getpid()).contains(inode));

    pid_t child = spawn_holder(bound->fd.get());
    ASSERT_GT(child, 0);
    bound->fd.reset();  // the child's copy is the only one now
    EXPECT_TRUE(listed(bound->socket));
    EXPECT_TRUE(inodes_of(child).contains(inode));
    EXPECT_FALSE(inodes_of(::getpid()).contains(inode));
    auto parents = socket_listing::process_parents();
    ASSERT_TRUE(parents.contains(child));
    EXPECT_EQ(parents[child], ::getpid());
    EXPECT_EQ(parents[::getpid()], ::getppid());

    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(listed(bound->socket));
    EXPECT_FALSE(socket_listing::process_parents().contains(child));
    // A process that is gone adds nothing, and what was gathered stays.
    std::unordered_set<std::uint64_t> out{inode};
    socket_listing::socket_inodes(child, out);
    EXPECT_EQ(out, (std::unordered_set<std::uint64_t>{inode}));
  }
}

}  // namespace
