#pragma once
// In-process helpers for shell tests: run an App whose set-up is the test
// body, and wait for page state without leaving the main loop.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "peers/support.hpp"
#include "shell/app.hpp"
#include "shell/command_registry.hpp"
#include "shell/main_loop.hpp"

namespace e2e {
using namespace std::chrono_literals;

// Runs the main loop until `done()` or the time is up; true when done.
inline bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  return testing_support::eventually(
      [&] {
        if (done()) return true;
        g_main_context_iteration(nullptr, FALSE);
        return done();
      },
      timeout, 2ms);
}

// Runs the main loop for `span`, come what may: only for answers that have
// no event of their own to wait for.
inline void spin_for(std::chrono::milliseconds span) {
  spin_until([] { return false; }, span);
}

// Runs the main loop until everything posted to it before (shell::dispatch)
// has run.
inline bool drain_main_loop() {
  auto drained = std::make_shared<bool>(false);
  shell::dispatch([drained] { *drained = true; });
  return spin_until([&] { return *drained; }, 20s);
}

// Evaluates `expr` in the window's page until it yields something other than
// null/undefined; returns that value as JSON text, or "" on time-out.
inline std::string wait_js(shell::Window& w, const std::string& expr, std::chrono::milliseconds timeout = 30s) {
  // Shared with the callbacks: an evaluation may still answer after we return.
  struct Poll {
    std::string result;
    bool busy = false;
  };
  auto poll = std::make_shared<Poll>();
  spin_until(
      [&] {
        if (!poll->busy && poll->result.empty()) {
          poll->busy = true;
          w.evaluate("(() => { try { return (" + expr + "); } catch (e) { return null; } })()",
                     [poll](shell::EvalResult r) {
                       poll->busy = false;
                       if (r && *r != "null" && poll->result.empty()) poll->result = *r;
                     });
        }
        return !poll->result.empty();
      },
      timeout);
  return poll->result;
}

// Builds an App (no single instance) whose set-up runs `body`, then exits.
inline int run_shell(std::function<void(shell::App&)> body, shell::App::Options options = {}) {
  alarm(150);  // watchdog: a hang fails the test instead of blocking the run
  options.single_instance = false;
  if (options.identifier.empty()) options.identifier = "zorbu-e2e";
  options.setup = [&](shell::App& app) -> std::expected<void, std::string> {
    body(app);
    app.exit(0);
    return {};
  };
  shell::App app(std::move(options));
  static char arg0[] = "e2e";
  char* argv[] = {arg0, nullptr};
  return app.run(1, argv);
}

inline shell::AccessCheck allow_everything() {
  return [](const shell::Caller&, std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

}  // namespace e2e
