#pragma once
// Whole transfers on a descriptor: retried when a signal interrupts them and
// continued after a short count. Header-only so that the static keeper,
// which links nothing of ours but its protocol, shares them too. Failures
// leave errno as the failing call set it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// One read(2), retried while a signal interrupts it.
inline ssize_t read_some(int fd, void* buf, std::size_t size) {
  ssize_t n;
  do n = ::read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  return n;
}

// One poll(2) of `fd` for `events` for up to `timeout`: 1 ready, 0 nothing
// within the time, -1 (errno set) failed. A signal counts as ready: the
// caller's next read or write tells.
inline int wait_ready(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  return ready < 0 && errno == EINTR ? 1 : ready;
}

// Writes all of `data`; false (errno set) when a write fails or takes nothing.
// With `patience`, a descriptor opened without blocking is waited for while
// it takes nothing, for that long at a time, then fails with ETIMEDOUT;
// without, it fails with EAGAIN.
inline bool write_all(int fd, std::string_view data, std::chrono::milliseconds patience = {}) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN && patience.count() > 0) {
      int ready = wait_ready(fd, POLLOUT, patience);
      if (ready == 0) errno = ETIMEDOUT;
      if (ready <= 0) return false;
      continue;
    }
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Appends to `out` until end of file or until `limit` bytes were read; false
// (errno set) when a read fails.
inline bool read_all(int fd, std::string& out, std::size_t limit = SIZE_MAX) {
  char buf[65536];
  while (limit > 0) {
    ssize_t n = read_some(fd, buf, limit < sizeof buf ? limit : sizeof buf);
    if (n < 0) return false;
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    limit -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends up to `size` bytes read from `offset` on, fewer at end of file;
// false (errno set) when a read fails, `out` keeping what came before it.
// The descriptor's own position is left as it was.
inline bool read_at(int fd, std::string& out, std::size_t size, std::uint64_t offset) {
  const std::size_t start = out.size();
  out.resize(start + size);
  std::size_t got = 0;
  bool ok = true;
  while (got < size) {
    ssize_t n = ::pread(fd, out.data() + start + got, size - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  const int err = errno;
  out.resize(start + got);
  errno = err;
  return ok;
}

}  // namespace common
