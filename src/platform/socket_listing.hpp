#pragma once
// The system's socket listing: listening TCP sockets (IPv4 and IPv6) from
// NETLINK_SOCK_DIAG, and the socket inodes that processes hold open, from
// /proc/<pid>/fd. Owners are found per process, so only the processes asked
// about are read.
#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/error.hpp"

namespace socket_listing {

struct Socket {
  std::uint64_t inode = 0;
  std::uint16_t port = 0;  // local port
  bool v6 = false;
};

// Every TCP socket in the listening state, IPv4 first. The error's call names
// the step of the listing that failed.
common::SysResult<std::vector<Socket>> listening_tcp();

// pid -> parent pid of every process visible in /proc.
std::unordered_map<pid_t, pid_t> process_parents();

// The socket inodes among the open descriptors of `pid` (none when it is
// gone or not ours to read).
void socket_inodes(pid_t pid, std::unordered_set<std::uint64_t>& out);

}  // namespace socket_listing
