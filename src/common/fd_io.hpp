#pragma once
// Whole transfers on a descriptor: retried when a signal interrupts them and
// continued after a short count. Header-only so that the static keeper,
// which links nothing of ours but its protocol, shares them too. Failures
// leave errno as the failing call set it.
#include <unistd.h>

#include <cerrno>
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

// Writes all of `data`; false (errno set) when a write fails or takes nothing.
inline bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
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

}  // namespace common
