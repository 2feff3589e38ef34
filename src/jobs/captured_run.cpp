// Captured runs: a command run to its end with its output collected.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/error.hpp"
#include "common/fd_io.hpp"
#include "common/text.hpp"
#include "jobs/proctree.hpp"

namespace proctree {

using common::UniqueFd;

namespace {

// Reads what the pipe holds now; false once it is at its end or failed.
bool drain_pipe(int fd, std::string& bytes) {
  char chunk[65536];
  for (;;) {
    const ssize_t n = common::read_some(fd, chunk, sizeof chunk);
    if (n > 0) {
      bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    return n < 0 && errno == EAGAIN;
  }
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  auto left = ceil<milliseconds>(deadline - steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

}  // namespace

std::expected<RunOutput, std::string> run_captured(Command command, std::uint64_t seconds,
                                                   std::uint32_t nanos, bool merge,
                                                   std::chrono::milliseconds drain) {
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(common::os_error_text(errno));
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  if (::fcntl(read_end.get(), F_SETFL, O_NONBLOCK) != 0) return std::unexpected(common::os_error_text(errno));
  command.stdin_fd.reset();
  command.stderr_fd.reset();
  if (merge) {
    int copy = ::fcntl(write_end.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(common::os_error_text(errno));
    command.stderr_fd = UniqueFd(copy);
  }
  command.stdout_fd = std::move(write_end);

  auto child = spawn_in_job(std::move(command));
  if (!child) return std::unexpected(child.error());

  // The output is read on this thread while it waits for the end.
  const std::uint32_t ms = wait_millis(seconds, nanos);
  // A plain time point (max: none), not an optional: GCC's thread-sanitizer
  // build takes the optional's value for uninitialised.
  const bool timed = ms != kWaitForever;
  const clock::time_point deadline = timed ? start + std::chrono::milliseconds(ms) : clock::time_point::max();
  std::string bytes;
  bool pipe_open = true;
  WaitResult waited = std::nullopt;  // none: timed out
  while (!timed || clock::now() < deadline) {
    pollfd p[2] = {{pipe_open ? read_end.get() : -1, POLLIN, 0}, {child->end_fd(), child->end_events(), 0}};
    if (::poll(p, 2, timed ? millis_until(deadline) : -1) < 0) {
      if (errno == EINTR) continue;
      waited = std::unexpected(common::os_error_text(errno));
      break;
    }
    if (p[0].revents) pipe_open = drain_pipe(read_end.get(), bytes);
    if (p[1].revents && child->take_end()) {
      waited = child->try_wait();
      break;
    }
  }
  { ProcChild ended = std::move(*child); }  // ends whatever the command left running

  if (!waited) return std::unexpected(waited.error());
  if (!waited->has_value()) return std::unexpected("command timed out after " + std::to_string(seconds) + "s");
  // With the tree gone the pipe soon ends; a writer that lingers (some
  // process outside the tree) is not waited for past `drain`.
  const auto drain_until = clock::now() + drain;
  while (pipe_open) {
    pollfd p{read_end.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, millis_until(drain_until));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    pipe_open = drain_pipe(read_end.get(), bytes);
  }

  RunOutput out;
  out.output = common::lossy_utf8(bytes);
  out.exit_code = **waited;
  out.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start).count());
  return out;
}

}  // namespace proctree
