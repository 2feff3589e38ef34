#pragma once
// Moving the whole workspace root to another folder of this computer: the
// page command workspace_move and its blocking body. The move holds the
// workspace gate from before it reads the current root until the settings,
// the status hub and a held link follow the new root, so no remote call and
// no job touches the workspace meanwhile.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/linking.hpp"
#include "app/settings.hpp"
#include "hub/status_hub.hpp"
#include "jobs/gate.hpp"
#include "jobs/host.hpp"

namespace commands {
class Dispatcher;
}

namespace lib {

inline constexpr std::string_view kWorkspaceBusy = "WORKSPACE_BUSY";
inline constexpr std::string_view kTargetInside = "TARGET_INSIDE_WORKSPACE";
inline constexpr std::string_view kTargetNotEmpty = "TARGET_NOT_EMPTY";

enum class MoveErrorKind { TargetInside, TargetNotEmpty, Io };
struct MoveError {
  MoveErrorKind kind;
  std::string io_text;  // the system's display text, for Io
  std::string text() const;
};

// What move_dir did, so a later failure can undo it.
enum class MoveOutcome { SamePath, CreatedTarget, Moved };

// Copies a tree: links as links (same target text), folders and regular files
// with their modes and times, FIFOs recreated; sockets and device nodes are
// skipped (nothing is ever opened but regular files and folders). The first
// failure stops the copy; what was copied stays.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// Moves a folder. Same folder (compared after resolving links, so a trailing
// '/' or a link to the source counts as the same): nothing. A target inside
// the source, or an existing non-empty target, is refused. A missing source
// only creates the target. A rename across file systems falls back to a copy
// and removal of the source; any other rename failure is returned.
std::expected<MoveOutcome, MoveError> move_dir(const std::filesystem::path& from, const std::filesystem::path& to);

struct MoveDeps {
  std::shared_ptr<host::Host> host;
  // Whether the job table holds no entry; asked under the gate's lock.
  std::function<bool()> table_is_empty;
  // daemon::stop_all_daemons: empties the daemon table, ends every daemon's tree.
  std::function<void()> stop_all_daemons;
};

struct MovedWorkspace {
  gate::MoveGuard guard;  // the move stays flagged until this is dropped
  std::filesystem::path source;
  MoveOutcome outcome;
};

// The blocking body: begins the move ("WORKSPACE_BUSY" when it may not),
// only then reads the current root from the settings, stops all daemons and
// moves the folder. A move error ends the move and is returned as its text.
std::expected<MovedWorkspace, std::string> move_workspace(settings::Store& store, const std::filesystem::path& target,
                                                          const MoveDeps& deps);

struct WorkspaceMoveContext {
  std::shared_ptr<settings::Store> settings;
  MoveDeps deps;
  std::shared_ptr<state::Hub> hub;
  // Starts a refresh of the hub's device facts and workspaces for `root`;
  // not awaited. May be empty.
  std::function<void(const std::filesystem::path& root)> refresh;
  // The link context of start-up; a held link restarts through it. May be null.
  std::shared_ptr<LinkContext> link;
};

// The command: moves the root to `path` (a leading "~" expands as the
// settings' readers expand it), saves the new root, points the hub at it and
// restarts a held link. When the save fails the folder is moved back, so
// the data and the saved root always agree.
std::expected<void, std::string> workspace_move(const std::string& path, WorkspaceMoveContext& context);

// Adds workspace_move (asynchronous, argument "path") to the page commands.
void add_workspace_commands(commands::Dispatcher& dispatcher, std::shared_ptr<WorkspaceMoveContext> context);

}  // namespace lib
