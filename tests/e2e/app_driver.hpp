#pragma once
// Runs the real program (lib::run) in a child process started from the test
// executable itself, pointed at a test peer, and drives it through a line
// protocol on the child's stdin/stdout:
//   request  {"id":N,"op":"eval"|"window"|"close"|"minimize"|"snapshot"|"activity"|"key_presses"|"focus", ...}
// The options may set the program's umask ("umask"), and name a folder where
// each start records the signal state it inherited ("signals_to").
//   answer   {"id":N,"ok":true,"value":…} or {"id":N,"ok":false,"error":"…"}
// The e2e executable's own main (main.cpp) hands "--zorbu-app" runs to child_main.
#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "hub/status_hub.hpp"
#include "jobs/proctree.hpp"
#include "peers/support.hpp"
#include "shell/app.hpp"
#include "shell/lib.hpp"

extern char** environ;

namespace e2e {
using namespace std::chrono_literals;

// ---- child side -------------------------------------------------------------------

inline void child_answer(const json& id, bool ok, const json& value_or_error) {
  json out{{"id", id}, {"ok", ok}};
  out[ok ? "value" : "error"] = value_or_error;
  std::string line = common::dump(out) + "\n";
  (void)!::write(1, line.data(), line.size());
}

// Key presses that reach the root window (a global shortcut's among them),
// repeats included, counted from the first call on (main.cpp: it needs Xlib).
int root_key_presses(const std::string& key);

// The text field that has the focus in the toplevel titled `title` (a file
// chooser's location field, say), or null.
inline json focused_text(const std::string& title) {
  json out;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    if (!t || title != t) continue;
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(l->data));
    if (focus && GTK_IS_ENTRY(focus)) out = gtk_entry_get_text(GTK_ENTRY(focus));
  }
  g_list_free(all);
  return out;
}

inline void child_handle(const json& req) {
  json id = req.value("id", json());
  std::string op = req.value("op", "");
  shell::App* app = shell::App::get();
  if (!app) return child_answer(id, false, "no app");
  std::string label = req.value("window", "main");
  shell::Window* w = app->window(label);
  if (op == "window") {
    if (!w) return child_answer(id, true, json{{"exists", false}});
    return child_answer(id, true, json{{"exists", true}, {"visible", w->visible()}, {"minimized", w->minimized()},
                                       {"url", w->url()}});
  }
  if (op == "pid") return child_answer(id, true, static_cast<int>(::getpid()));
  if (op == "focus") return child_answer(id, true, focused_text(req.value("title", "")));
  if (op == "key_presses") return child_answer(id, true, root_key_presses(req.value("key", "")));
  if (op == "activity") {
    json list = json::array();
    if (auto hub = app->state().try_get<state::Hub>())
      for (const auto& e : state::activity_list(*hub))
        list.push_back(json{{"level", e.level}, {"method", e.method}, {"detail", e.detail}});
    return child_answer(id, true, list);
  }
  if (!w) return child_answer(id, false, "no window " + label);
  if (op == "eval") {
    w->evaluate(req.value("js", ""), [id](shell::EvalResult r) {
      if (r) child_answer(id, true, json::parse(*r, nullptr, false));
      else child_answer(id, false, r.error());
    });
    return;
  }
  if (op == "close") return w->close(), child_answer(id, true, nullptr);
  if (op == "minimize") return w->minimize(), child_answer(id, true, nullptr);
  if (op == "snapshot") {
    struct Ctx {
      json id;
      std::string path;
    };
    auto* ctx = new Ctx{id, req.value("path", "")};
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(w->native_view()), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<Ctx> c(static_cast<Ctx*>(data));
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
          if (!s) return child_answer(c->id, false, "snapshot failed");
          cairo_surface_write_to_png(s, c->path.c_str());
          cairo_surface_destroy(s);
          child_answer(c->id, true, c->path);
        },
        ctx);
    return;
  }
  child_answer(id, false, "unknown op " + op);
}

inline void child_listen() {
  static std::string buffer;
  g_unix_fd_add(
      0, G_IO_IN,
      [](int fd, GIOCondition, gpointer) -> gboolean {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return G_SOURCE_REMOVE;  // the test went away; the watchdog or a kill ends us
        buffer.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
          json req = json::parse(buffer.substr(0, nl), nullptr, false);
          buffer.erase(0, nl + 1);
          if (req.is_object()) child_handle(req);
        }
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

// The child's entry: argv[1] == "--zorbu-app", argv[2] the options as JSON.
inline int child_main(int argc, char** argv) {
  json o = json::parse(argv[2]);
  lib::RunOptions options;
  options.origins.web = o.value("web", options.origins.web);
  options.origins.api = o.value("api", options.origins.api);
  options.origins.probe_timeout = std::chrono::milliseconds(o.value("probe_ms", 1000));
  options.console_timeout = std::chrono::milliseconds(o.value("console_ms", 1000));
  options.update_first_check = std::chrono::milliseconds(o.value("update_ms", 3'600'000));
  alarm(o.value("watchdog_s", 150));
  if (o.contains("umask")) ::umask(o["umask"].get<mode_t>());
  if (o.contains("signals_to")) {
    const std::string status = common::read_file("/proc/self/status").value_or("");
    std::string inherited;
    for (std::string_view line : common::split_lines(status))
      if (line.starts_with("SigIgn:") || line.starts_with("SigBlk:")) (inherited += line) += "\n";
    (void)common::write_file_replacing(
        std::filesystem::path(o["signals_to"].get<std::string>()) / std::to_string(::getpid()), inherited);
    // Then the state a relaunch must not hand on: the program's own, and a
    // blocked signal as any of its threads may have.
    proctree::init_process();
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &usr2, nullptr);
  }
  child_listen();
  // The program ignores its arguments; a relaunch repeats them, driver's included.
  int code = lib::run(argc, argv, options);
  std::fflush(nullptr);
  _exit(code);
}

// ---- test side ----------------------------------------------------------------------

struct Env {
  testing_support::TempDir home;
  // Set after the defaults below: a value replaces, none removes the variable.
  std::vector<std::pair<std::string, std::optional<std::string>>> vars;
  // Where the program's standard error goes; none: this process's own.
  std::optional<std::filesystem::path> stderr_file;
  Env() {
    for (const char* d : {"run", "data", "config", "cache"}) std::filesystem::create_directories(home / d);
  }
};

class AppProcess {
 public:
  AppProcess(const Env& env, json options, std::vector<std::string> extra_args = {}) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (env.stderr_file)
      posix_spawn_file_actions_addopen(&fa, 2, env.stderr_file->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args{self, "--zorbu-app", common::dump(options)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string_view kv(*e);
      if (kv.starts_with("HOME=") || kv.starts_with("XDG_")) continue;
      envs.emplace_back(kv);
    }
    std::string h = env.home.path().string();
    envs.push_back("HOME=" + h);
    envs.push_back("XDG_RUNTIME_DIR=" + h + "/run");
    envs.push_back("XDG_DATA_HOME=" + h + "/data");
    envs.push_back("XDG_CONFIG_HOME=" + h + "/config");
    envs.push_back("XDG_CACHE_HOME=" + h + "/cache");
    envs.push_back("NO_AT_BRIDGE=1");
    for (const auto& [name, value] : env.vars) {
      std::erase_if(envs, [&](const std::string& kv) { return kv.starts_with(name + "="); });
      if (value) envs.push_back(name + "=" + *value);
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    started_ = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("spawn failed");
  }

  ~AppProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(to_);
    ::close(from_);
  }

  pid_t pid() const { return pid_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

  // One request; the answer's value, or an error text / "timeout".
  std::expected<json, std::string> request(json req, std::chrono::milliseconds timeout = 30s) {
    req["id"] = ++next_id_;
    std::string line = common::dump(req) + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return std::unexpected("write");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        json ans = json::parse(buffer_.substr(0, nl), nullptr, false);
        buffer_.erase(0, nl + 1);
        if (!ans.is_object() || ans.value("id", -1) != next_id_) continue;
        if (ans.value("ok", false)) return ans["value"];
        return std::unexpected(ans.value("error", std::string("?")));
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected("timeout");
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return std::unexpected("the program ended");
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  json eval(const std::string& js, const std::string& window = "main") {
    auto r = request({{"op", "eval"}, {"window", window}, {"js", js}});
    return r ? *r : json();
  }

  // Polls `expr` in the page until it yields something but null/false.
  json wait_js(const std::string& expr, std::chrono::milliseconds timeout = 30s, const std::string& window = "main") {
    json v;
    const bool got = testing_support::eventually(
        [&] {
          v = eval("(() => { try { return (" + expr + "); } catch (e) { return null; } })()", window);
          return !v.is_null() && v != false;
        },
        timeout, 50ms);
    return got ? v : json();
  }

  json window(const std::string& label = "main") {
    auto r = request({{"op", "window"}, {"window", label}});
    return r ? *r : json();
  }

  // Waits until the window's facts satisfy `pred`; returns the last facts seen.
  template <class Pred>
  json wait_window(Pred pred, std::chrono::milliseconds timeout = 30s, const std::string& label = "main") {
    json w;
    testing_support::eventually(
        [&] {
          w = window(label);
          return w.is_object() && pred(w);
        },
        timeout, 20ms);
    return w;
  }

  // The exit code, or nothing when it still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    testing_support::eventually(
        [&] {
          int status = 0;
          if (!exit_code_ && ::waitpid(pid_, &status, WNOHANG) == pid_)
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return exit_code_.has_value();
        },
        timeout, 20ms);
    return exit_code_;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 0;
  std::string buffer_;
  std::optional<int> exit_code_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace e2e
