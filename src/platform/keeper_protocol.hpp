#pragma once
// Linux stand-in for kill-on-close job objects: one keeper process per tree
// (tools/zorbu-keeper). The keeper is a child subreaper, so every process the
// tree starts, also after double forks and setsid, stays its descendant. Its
// target runs in a process group of its own and the keeper blocks every
// signal, so no signal a member sends to its group or session reaches it.
//
// Every keeper of a program is started by that program's hub (the same
// executable, `zorbu-keeper --hub`), as a fork of the hub (no new exec; one
// is forked ahead, waiting for the next request), itself a child subreaper: a keeper that
// a member kills hands its orphans to the hub, which ends them and reports
// the tree's end in the keeper's place; a keeper that a member stops is
// continued by the hub at once.
//
// Hub contract:
//   argv:  zorbu-keeper --hub;  envp: empty;  fd 0-2 the null device
//   fd 3   control socket (stream). Each request: a HubRequest whose bytes
//          carry the six descriptors of a keeper's fd 0-5 (SCM_RIGHTS),
//          then `size` bytes: CWD, PROGRAM and every ARG, each ended by NUL.
//          Answer: one int32, the keeper's pid, or minus the errno of its
//          spawn. End-of-file: the hub ends the orphans it holds, continues
//          its keepers and leaves once they are gone.
//
// Keeper contract:
//   argv:  zorbu-keeper CWD PROGRAM [ARG...]   (CWD empty: keep the keeper's)
//   envp:  empty; the keeper itself runs without the target's environment,
//          so the target's LD_PRELOAD or LD_LIBRARY_PATH cannot break it
//   fd 0-2 the target's standard input, output and error
//   fd 3   lifeline (read end): a byte or end-of-file ends the whole tree
//   fd 4   reports (write end): Report records, see below
//   fd 5   the target's whole environment, "NAME=value" entries each ended
//          by a NUL byte (a sealed memory file: not visible in argv, which
//          every local user can read)
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace keeper {

inline constexpr int kLifelineFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kEnvFd = 5;
inline constexpr char kTerminateByte = 'T';

inline constexpr const char* kHubFlag = "--hub";
inline constexpr int kHubControlFd = 3;
inline constexpr int kKeeperFdCount = 6;  // the keeper's fd 0-5

struct HubRequest {
  std::uint32_t size;  // bytes of the argument block that follows
};

enum class ReportKind : std::int32_t {
  Started = 1,      // value: the target's pid
  SpawnFailed = 2,  // value: errno of the target's spawn
  Exited = 3,       // value: the target's wait status
};

// Fixed-size so one write is one atomic pipe message.
struct Report {
  ReportKind kind;
  std::int32_t value;
};

// Sends a request's header with the six descriptors attached (SCM_RIGHTS),
// followed by as much of `block` as the socket takes in the same call;
// retries when interrupted. The bytes sent, or -1 with errno set.
ssize_t send_request_head(int socket, const int (&fds)[kKeeperFdCount], std::string_view block, int flags);

// The keeper executable, beside this program's own executable.
const std::filesystem::path& keeper_path();

// Parent pid from /proc/<pid>/stat; -1 when the process is gone.
pid_t parent_of(pid_t pid);

// Every live descendant of `root` (not `root` itself), from one scan of /proc;
// the subtrees of `pruned` children (and those children) are left out.
std::vector<pid_t> descendants_of(pid_t root, const std::unordered_set<pid_t>& pruned = {});

// Whether the parent chain of `pid` reaches `ancestor`.
bool descends_from(pid_t pid, pid_t ancestor);

// Spawn attributes under which a child starts with no signal blocked and
// every signal at its default action, whatever its parent blocks or ignores
// (the program ignores SIGPIPE; the keeper blocks every signal). `flags` are
// further POSIX_SPAWN_* flags.
class SpawnAttr {
 public:
  explicit SpawnAttr(short flags = 0);
  ~SpawnAttr();
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Exit code of a wait status: the exit status, or 128 + N for signal N.
int exit_code_of(int wait_status);

}  // namespace keeper
