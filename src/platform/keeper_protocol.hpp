#pragma once
// Linux stand-in for kill-on-close job objects: one keeper process per tree
// (tools/zorbu-keeper), started by the program itself. Like a job object,
// a tree hides no process, renames no pid and changes no privilege: it runs
// in the system's own namespaces, as the user's login shell does.
//
// The keeper is a child subreaper before its target exists, so every process
// the tree starts, also after double forks and setsid, stays its descendant,
// and it ends them one by one. Where the program can make control groups,
// the keeper and its tree also live in a leaf group of their own, whose
// "cgroup.kill" ends every member at once, also one that killed, stopped or
// traced its keeper, or left its parent chain.
//
// The keeper blocks every signal, its target runs in a process group of its
// own, and the keeper is not dumpable (a member of the same user cannot
// trace it or read its memory). A member set on escaping still can (kill its
// keeper where no group holds it, move itself to another group, or ask the
// user's session bus or service manager to start a process for it).
//
// Keeper contract:
//   argv:  zorbu-keeper CWD PROGRAM [ARG...]   (CWD empty: keep the keeper's)
//   envp:  empty; the keeper itself runs without the target's environment,
//          so the target's LD_PRELOAD or LD_LIBRARY_PATH cannot break it
//   fd 0-2 the target's standard input, output and error
//   fd 3   lifeline (stream socket): a byte or end-of-file from the program
//          ends the whole tree
//   fd 4   reports (write end): Report records, see below
//   fd 5   the target's whole environment, "NAME=value" entries each ended
//          by a NUL byte (a sealed memory file: not visible in argv, which
//          every local user can read)
//   fd 6   optional: the tree's control group folder (O_PATH); the keeper
//          joins it before the target starts and ends it with "cgroup.kill";
//          where the system refuses the join, it says so and holds the tree
//          alone
#include <spawn.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace keeper {

inline constexpr int kLifelineFd = 3;
inline constexpr int kReportFd = 4;
inline constexpr int kEnvFd = 5;
inline constexpr int kGroupFd = 6;
inline constexpr int kKeeperFdCount = 7;  // the keeper's fd 0-6
inline constexpr char kTerminateByte = 'T';

enum class ReportKind : std::int32_t {
  Started = 1,      // value: the target's pid
  SpawnFailed = 2,  // value: errno of the target's spawn
  Exited = 3,       // value: the target's wait status
  Ungrouped = 4,    // value: errno of joining the group; the keeper goes on
                    // without it, ahead of its Started report
};

// Fixed-size so one write is one atomic pipe message.
struct Report {
  ReportKind kind;
  std::int32_t value;
};

// A keeper's argument list (without its own name) and the target's
// environment block, as the contract above lays them out.
struct Request {
  std::vector<std::string> args;  // CWD, PROGRAM, ARG...
  std::string env_block;
};

// Encodes a start. Every text travels NUL-terminated, so one holding a NUL
// byte would be cut or split into two: that is an error. Environment names
// that are empty or hold '=' are left out.
std::expected<Request, std::string> encode_request(const std::string& cwd, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::pair<std::string, std::string>>& env);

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
