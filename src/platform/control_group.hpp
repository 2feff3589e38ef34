#pragma once
// Control groups (cgroup v2) that hold process trees where the program may
// make them: as root under its own group, or in a scope that the user's
// service manager delegated to it. Each tree is a leaf of its own; a member
// that kills its keeper or leaves its parent chain is still in the leaf, and
// `cgroup.kill` ends every process in it at once.
//
// Layout, under the group the program started in (root) or as the delegated
// scope itself (a user):
//   <identifier>-<pid>-<start time>[.scope]/   one per running instance
//     main/                                    the program (delegated scope only)
//     t<N>/                                    one tree
// The instance's pid and start time name the group, so a later instance can
// tell a group left by one that died from a live one and end it.
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/unique_fd.hpp"

namespace cgroup {

// One tree's leaf.
struct Leaf {
  std::filesystem::path path;  // in the mounted hierarchy
  std::string name;            // as /proc/<pid>/cgroup names it: "/a/b/t3"
  common::UniqueFd dir;        // O_PATH descriptor of the folder
};

// A new leaf for one tree; an error where the program cannot make cgroups
// (then the keeper alone holds the tree).
common::SysResult<Leaf> make_leaf();

// Whether trees get leaves in this process (settled by the first call).
bool available();
// From now on no tree gets a leaf (the system refused to move a process
// into one).
void give_up();

// Ends every process in the group at `dir` (and below it); false where the
// kernel refused.
bool kill(int dir);

// Whether any process is in the group at `dir` or below it; nullopt when its
// events file cannot be read (the group is gone).
std::optional<bool> populated(int dir);

// An open "cgroup.events" of the group at `dir`: poll(2) reports POLLPRI
// each time it changes (read it again from its start to clear that).
common::UniqueFd open_events(int dir);

// Whether "populated 0" is in an events file read from its start.
bool events_say_empty(int events_fd);

// The processes of the group at `dir` (not below it).
std::vector<pid_t> procs(int dir);

// The group of `pid` as /proc/<pid>/cgroup names it; empty when gone.
std::string group_of(pid_t pid);

// Waits until the group at `dir` is empty, up to `limit`; true once it is.
bool wait_empty(int dir, std::chrono::milliseconds limit);

// Removes the group folder at `path` and every empty group below it.
void remove_tree(const std::filesystem::path& path);

// Asks the user's service manager (over the session bus) for a scope with
// delegation that holds this process, as the first step of a program start
// by an ordinary user; later leaves are made there. No effect for root, or
// where there is no such manager. Call before any tree starts.
void request_delegated_scope();

// Testing seams: the instance group's name for a pid and start time, and
// whether a group of that name belongs to a process that has ended.
std::string instance_name(pid_t pid, unsigned long long start_time);
bool left_by_ended_instance(std::string_view name);

// Ends and removes every instance group beside this one whose instance has
// ended (run once when this process first makes a leaf).
void end_leftovers();

}  // namespace cgroup
