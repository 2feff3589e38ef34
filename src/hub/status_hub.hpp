#pragma once
// The status hub: what the page shows about this computer (link status,
// machine facts, workspace root, jobs, workspaces) and the activity log.
//
// Every setter compares the whole snapshot before and after its change and
// emits "desktop://state" only when something visible changed. Every activity
// entry is emitted as "desktop://activity" when it is made. Events go out
// after the lock is released, never under it.
//
// Start-up creates one Hub and shares it:
//   auto hub = state::make_hub(emitter, machine_facts, settings.workspace_root);
// where `emitter` posts the event to the page and never waits for the UI
// thread; a send failure is the emitter's to swallow (exceptions it throws are
// ignored here).
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace state {

inline constexpr std::string_view kStateEvent = "desktop://state";
inline constexpr std::string_view kActivityEvent = "desktop://activity";
inline constexpr size_t kActivityCapacity = 200;
inline constexpr size_t kDetailLimit = 120;  // code points

using Emitter = std::function<void(const std::string& event, const json& payload)>;

// Facts about this machine as display texts (filled by machine::device_facts).
struct DeviceFacts {
  std::string name, os, chip, memory, disk_free;
  bool operator==(const DeviceFacts&) const = default;
};

// One folder directly under the workspace root.
struct WorkspaceEntry {
  std::string subdir;
  std::string size;   // display text
  std::string state;  // "running", "stopped" or "idle"
  bool operator==(const WorkspaceEntry&) const = default;
};

// The snapshot the page sees; derived on demand, never stored.
struct DesktopState {
  std::string status;  // "idle", "busy", "offline", "replaced"
  DeviceFacts device;
  std::string home;            // '/' separators
  std::string workspace_root;  // '/' separators
  uint64_t jobs_running = 0;
  std::vector<WorkspaceEntry> workspaces;
  bool operator==(const DesktopState&) const = default;
};

// One serialisation, two forms: the event payload with its keys sorted, and
// the `desktop_state` command reply with the fields in the order declared above.
json to_json(const DesktopState&);
ojson to_record(const DesktopState&);

struct ActivityEntry {
  uint64_t seq = 0;
  std::string level;  // "info", "warn", "error"
  std::string time;   // local "%H:%M:%S"
  std::string method;
  std::string detail;
  bool operator==(const ActivityEntry&) const = default;
};
// An activity entry is a run-time object: keys sorted everywhere (event and
// `desktop_activity` reply alike).
json to_json(const ActivityEntry&);
json to_json(const std::vector<ActivityEntry>&);

// What a busy call was counted against; hand it back to busy_end. Marks of
// an earlier session never lower the count of a newer one.
struct BusyMark {
  bool counted = false;
  std::optional<uint64_t> session;
};

// What the hub holds; touched only under its state lock.
struct HubState {
  std::optional<uint64_t> session;  // the live connection's number
  DeviceFacts device;
  std::vector<WorkspaceEntry> workspaces;  // sorted by subdir
  std::filesystem::path workspace_root;
  uint64_t next_session = 1;
  uint64_t busy = 0;  // busy calls in flight on the current session
  uint64_t jobs_running = 0;
  bool standby = false;  // another instance on this computer holds the link
};

class Hub {
 public:
  Hub(Emitter emitter, DeviceFacts device, std::filesystem::path workspace_root);
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

 private:
  friend struct HubAccess;

  Emitter emitter_;
  std::mutex state_mu_;
  HubState state_;
  std::mutex activity_mu_;
  std::deque<ActivityEntry> ring_;
  uint64_t next_seq_ = 1;
};

std::shared_ptr<Hub> make_hub(Emitter emitter, DeviceFacts device,
                              std::filesystem::path workspace_root);

// ---- status ----------------------------------------------------------------

// A connection opened: returns its session number (1, 2, ... never reused).
// Busy marks of earlier sessions stop counting.
uint64_t set_connected(Hub&);
// Ends `session` only if it is still the current one.
void set_disconnected(Hub&, uint64_t session);
void set_standby(Hub&, bool standby);
void clear_standby(Hub&);
// Only "run", "exec" and "job.run" are busy calls; other names return an
// uncounted mark without locking.
BusyMark busy_begin(Hub&, std::string_view method);
void busy_end(Hub&, const BusyMark&);
void set_jobs_running(Hub&, uint64_t count);
// Does not recompute device or workspaces; callers refresh afterwards.
void set_workspace_root(Hub&, std::filesystem::path root);
std::filesystem::path workspace_root(Hub&);
DesktopState snapshot(Hub&);

// Second half of a refresh: applies facts and workspaces computed (without
// any lock) for `computed_for`. A result for a root that is no longer the
// current one is dropped, so a slow refresh cannot undo a workspace move.
void apply_refresh(Hub&, const std::filesystem::path& computed_for, DeviceFacts device,
                   std::vector<WorkspaceEntry> workspaces);

// Yields the entry for one directory item of the root, or nothing for items
// that are not workspaces (files, links, unreadable entries).
using WorkspaceEntryFn =
    std::function<std::optional<WorkspaceEntry>(const std::filesystem::directory_entry&)>;
// Lists `root` through `entry_fn`, sorted by subdir byte-wise; an unlistable
// root gives an empty list.
std::vector<WorkspaceEntry> list_workspaces(const std::filesystem::path& root,
                                            const WorkspaceEntryFn& entry_fn);

// The device facts of the machine holding `root` (machine::device_facts):
// handed in, so the hub stays below the modules that report to it.
using DeviceFactsFn = std::function<DeviceFacts(const std::filesystem::path& root)>;

// Recomputes device facts (through `facts`) and the workspace list for the
// current root without holding the lock, then applies them through
// apply_refresh. Blocking: run it on the blocking pool.
void refresh(Hub&, const DeviceFactsFn& facts, const WorkspaceEntryFn& entry_fn);

// ---- status ticker -----------------------------------------------------------

struct TickerOptions {
  std::chrono::milliseconds jobs_period{5000};
  std::chrono::milliseconds refresh_period{60000};
};

// The running ticker. Once stop() returns it changes the hub no more (a
// refresh in flight is dropped); its loop ends soon after.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void stop() = 0;
};

// The status ticker (start-up starts it once with the job table's functions):
// every jobs_period set_jobs_running(count_running()); every refresh_period a
// refresh (as `refresh` does, with `entry_fn`) on the blocking pool, awaited
// before the loop goes on. Both first ticks are due at once; ticks missed
// meanwhile are handled at once, one after another; when both are due the
// order is random. A refresh that throws is ignored. Runs on the async run
// time.
std::shared_ptr<Ticker> hub_tick_task(std::shared_ptr<Hub> hub, std::function<uint64_t()> count_running,
                                      DeviceFactsFn facts, WorkspaceEntryFn entry_fn,
                                      TickerOptions options = {});

// ---- activity --------------------------------------------------------------

// White space runs become one blank, ends trimmed; more than 120 code points
// become the first 119 and "…". `parts` count as joined by white space; only
// as much as needed is read.
std::string normalize_detail(std::span<const std::string_view> parts);
std::string normalize_detail(std::string_view detail);

void push_activity(Hub&, std::string_view level, std::string_view method,
                   std::string_view detail);
// Logs an incoming remote call at "info" with a detail picked from params:
// argv texts, command, path/abs_path (relative to the workspace root when
// under it), target, else "".
void log_rpc_call(Hub&, std::string_view method, const json& params);
std::vector<ActivityEntry> activity_list(Hub&);
std::string activity_time();

}  // namespace state
