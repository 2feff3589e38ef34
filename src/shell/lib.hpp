#pragma once
// The life of the process: start-up (run, setup_app), the window-event and
// second-instance handlers, and the exit event with its stops.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hub/status_hub.hpp"
#include "jobs/host.hpp"
#include "shell/app.hpp"
#include "shell/main_windows.hpp"

namespace state {
class Hub;
}

namespace lib {

// What a run may differ in: the origins (build settings by default) and the
// time-outs. Tests point them at their own peers.
struct RunOptions {
  web::Origins origins;
  std::chrono::milliseconds console_timeout = web::kConsoleScriptTimeout;
  std::chrono::milliseconds update_first_check{30'000};
  state::TickerOptions tick_periods;  // the status ticker's 5 s and 60 s
};

// The process entry: builds the context, the application, runs it. Returns the exit code.
int run(int argc, char** argv, const RunOptions& options = {});

// The status ticker: jobs_running every 5 s, device facts and workspaces
// every 60 s, until exit.
void hub_tick_task(std::shared_ptr<state::Hub> hub, std::shared_ptr<jobs::JobTable> table,
                   state::TickerOptions periods = {});

// The set-up hook; an error ends start-up ("Failed to setup app: " + text).
std::expected<void, std::string> setup_app(shell::App& app, const RunOptions& options);

void on_window_event(shell::Window& window, shell::WindowEvent& event);
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);
// The exit event: runs the exit stops in order.
void on_run_event(shell::App& app);

// The stops that the exit event runs, in the order they were added: the jobs,
// the daemons, then every registered process tree, each joining as its module
// lands. Each returns once everything it owns has ended.
void add_exit_stop(std::string name, std::function<void()> stop);

// Ctrl+0 (shortcut id 0x80005) brings window "main" to the front, once per
// press. Main thread. Fails when another program holds the keys ("HotKey
// already registered: …") or the display has no X11.
std::expected<void, std::string> register_shortcut(shell::App& app);

// Brings launch at login in line with `wanted`; a failed change is one "warn"
// activity entry "autostart". Never fails.
void apply_autostart(shell::App& app, state::Hub& hub, bool wanted);

// On an error: a "warn" activity entry "console_script" with the error text. Returns `result` unchanged.
std::expected<std::shared_ptr<const std::string>, std::string> console_script_or_warn(
    std::expected<std::shared_ptr<const std::string>, std::string> result, state::Hub& hub);

}  // namespace lib
