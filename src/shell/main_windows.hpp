#pragma once
// Window "main", window "preview" and the page commands about them
// (retry_connect, preview_embed, preview_open). The rules behind them, which
// need no windows, are in app/origins.hpp.
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/origins.hpp"
#include "common/json.hpp"
#include "shell/app.hpp"
#include "shell/command_registry.hpp"

namespace web {

// Where this run finds the platform: the build settings, or what a test gives.
// Registered once at start-up; retry_connect reads it.
struct Origins {
  std::string web = std::string(kWebOriginText);
  std::string api = std::string(kApiOriginText);
  std::chrono::milliseconds probe_timeout = kProbeTimeout;
};

// Builds window "main" at `entry_url` with the context-menu script and, when
// given, the console script for local preview frames. The bridge is on.
std::expected<shell::Window*, std::string> build_main_window(shell::App& app, const std::string& entry_url,
                                                             std::shared_ptr<const std::string> console_script);

// New-window requests: http(s) URLs go to the system browser; nothing opens here.
void on_new_window(const std::string& url);

// The page commands (results are JSON text).
void retry_connect(shell::App& app, shell::Respond respond);
shell::CommandResult preview_embed(const json& args);
shell::CommandResult preview_open(shell::App& app, const json& args);

// Registers the three commands with the shell.
void register_commands(shell::App& app);

}  // namespace web
