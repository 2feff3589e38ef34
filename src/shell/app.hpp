#pragma once
// The application handle: main loop, state registry, path service, windows by
// label, page events, single instance, exit and relaunch. One per process.
#include <climits>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "shell/registry.hpp"
#include "shell/window.hpp"

namespace shell {

// The scheme that serves the embedded assets; their pages have this origin.
inline constexpr std::string_view kAppScheme = "zorbu";
inline constexpr std::string_view kAppOrigin = "zorbu://localhost";

// Emitter handed to modules that tell the page what happens (state::Hub).
using Emitter = std::function<void(const std::string& event, const json& payload)>;

// The embedded files behind the app scheme: the plain bytes of a path
// ("/index.html"), or nothing; and the security policy header for a page.
struct AssetSource {
  std::function<std::optional<std::string>(std::string_view path)> get;
  std::function<std::string(std::string_view path)> csp;
};

// Directories as the program uses them.
class PathService {
 public:
  // $XDG_DATA_HOME (default ~/.local/share) joined with the identifier.
  std::expected<std::filesystem::path, std::string> app_data_dir() const;
  // The folder of the running executable.
  std::expected<std::filesystem::path, std::string> resource_dir() const;
};

inline constexpr int kRestartExitCode = INT_MAX;

class App {
 public:
  // Set-up hook: runs once when the loop is ready, before any window exists.
  // An error ends the process with "Failed to setup app: " and the text.
  using SetupHook = std::function<std::expected<void, std::string>(App&)>;
  using WindowListener = std::function<void(Window&, WindowEvent&)>;
  using ExitHook = std::function<void(App&)>;
  using SecondInstance = std::function<void(App&, std::vector<std::string> args, std::string cwd)>;

  struct Options {
    std::string identifier;  // names the single-instance lock and the web data folders
    bool single_instance = true;
    SecondInstance on_second_instance;
    SetupHook setup;
    WindowListener on_window_event;
    ExitHook on_exit;  // the exit event: after the loop ended, before clean-up
    AssetSource assets;
  };

  // Only one App exists; it is reachable through App::get() once built.
  explicit App(Options options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  static App* get();

  // Takes the main thread: single instance, GTK, set-up, loop, exit event,
  // clean-up, relaunch. Returns the exit code. A second launch hands its
  // arguments over and returns 0 without showing anything.
  int run(int argc, char** argv);

  StateRegistry& state() { return registry_; }
  const PathService& path() const { return paths_; }

  // Main thread only.
  std::expected<Window*, std::string> create_window(const WindowOptions& options);
  // Creates the web views' shared context now rather than with the first
  // window: it is most of WebKit's start-up, and waiting elsewhere (a network
  // probe) can overlap it.
  void prepare_web_context();
  Window* window(std::string_view label);

  // Remote origins (exact "scheme://host[:port]") whose pages may reach the bridge.
  void allow_remote_origin(std::string origin);
  bool origin_allowed(std::string_view origin) const;

  // Sends an event to the page of window "main" (when its origin may get
  // events). Fire and forget, any thread.
  void emit(const std::string& event, const json& payload);
  Emitter emitter();

  // Ends the loop; the exit event follows, then the process ends with `code`. Any thread.
  void exit(int code);
  // Main thread: releases the single-instance lock and relaunches at once,
  // without the exit event. Does not return.
  [[noreturn]] void restart();
  // Other threads: marks a restart, ends the loop with kRestartExitCode and
  // parks the caller for good; the exit event runs, then the relaunch.
  [[noreturn]] void restart_from_worker();

  // Opens a URL, or a file or folder, with the system's default handler.
  std::expected<void, std::string> open_url(const std::string& url);
  std::expected<void, std::string> open_path(const std::filesystem::path& path);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  StateRegistry registry_;
  PathService paths_;
};

// Writes the message to stderr and ends the process with status 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace shell
