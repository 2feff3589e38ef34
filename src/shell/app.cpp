// The GTK + WebKitGTK backend of the shell: the one file that talks to them.
#include "shell/app.hpp"

#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "app/commands.hpp"  // the page commands' argument reader (not shell/commands.hpp)
#include "common/files.hpp"
#include "common/paths.hpp"
#include "platform/keeper_protocol.hpp"
#include "shell/bridge_scripts.hpp"
#include "shell/command_registry.hpp"
#include "shell/main_loop.hpp"
#include "shell/single_instance.hpp"

extern char** environ;

namespace shell {
namespace {

App* the_app = nullptr;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// "scheme://host[:port]" of a URL as the web engine reports it (already
// normalised: lower-case host, default port dropped); "null" for URLs without
// an authority.
std::string origin_of(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || url.substr(colon, 3) != "://") return "null";
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "null";
  return lower_ascii(url.substr(0, colon)) + "://" + lower_ascii(authority);
}

// Replies are plain strings made in a context of our own: the context of the
// incoming message is not ours to keep.
JSCContext* reply_context() {
  static JSCContext* ctx = jsc_context_new();
  return ctx;
}

// Page URL of a window option: web URLs stay, the rest are asset paths.
std::string resolve_url(const std::string& url) {
  std::string low = lower_ascii(url.substr(0, 8));
  if (low.starts_with("http://") || low.starts_with("https://") || low.starts_with(std::string(kAppScheme) + ":") ||
      low.starts_with("about:"))
    return url;
  std::string path = url;
  while (!path.empty() && path[0] == '/') path.erase(0, 1);
  return std::string(kAppOrigin) + "/" + path;
}

std::string mime_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace

class GtkWin;

struct App::Impl {
  App& app;
  Options opts;
  std::filesystem::path exe_path;
  std::vector<std::string> argv;
  std::unique_ptr<SingleInstance> single;
  WebKitWebContext* context = nullptr;
  std::map<std::string, std::unique_ptr<GtkWin>, std::less<>> windows;
  mutable std::mutex origins_mu;
  std::set<std::string, std::less<>> remote_origins;
  int exit_code = 0;
  std::atomic<bool> restart_requested{false};
  bool loop_ended = false;

  Impl(App& a, Options o) : app(a), opts(std::move(o)) {}
  WebKitWebContext* web_context();
  void window_event(GtkWin& w, WindowEvent& ev);
  void forget_window(const std::string& label);
  void release_for_relaunch();
  void relaunch();
};

// --- windows -----------------------------------------------------------------

class GtkWin final : public Window {
 public:
  GtkWin(App::Impl& owner, const WindowOptions& o) : Window(o.label), owner_(owner), opts_(o) {}

  ~GtkWin() override {
    for (gpointer obj : {static_cast<gpointer>(win_), static_cast<gpointer>(view_), static_cast<gpointer>(ucm_)})
      if (obj) g_signal_handlers_disconnect_by_data(obj, this);
    if (!destroyed_ && win_) gtk_widget_destroy(win_);
    if (view_) g_object_unref(view_);
    if (ucm_) g_object_unref(ucm_);
    if (win_) g_object_unref(win_);
  }

  bool destroyed() const { return destroyed_; }
  bool bridge() const { return opts_.bridge; }

  std::expected<void, std::string> build(WebKitWebContext* context) {
    ucm_ = webkit_user_content_manager_new();
    for (const auto& s : opts_.init_scripts) add_script(s.source, s.frames == InitScript::Frames::All, nullptr);
    if (opts_.bridge) {
      std::string world(bridge::kWorld), handler(bridge::kHandler);
      g_signal_connect(ucm_, ("script-message-with-reply-received::" + handler).c_str(), G_CALLBACK(on_invoke), this);
      if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, handler.c_str(), world.c_str()))
        return std::unexpected("the command bridge could not be registered");
      add_script(std::string(bridge::kShim), false, nullptr);
      add_script(std::string(bridge::kForwarder), false, world.c_str());
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm_,
                                         nullptr));
    g_object_ref_sink(view_);
    WebKitSettings* st = webkit_web_view_get_settings(view_);
    if (opts_.user_agent) webkit_settings_set_user_agent(st, opts_.user_agent->c_str());
    webkit_settings_set_javascript_can_open_windows_automatically(st, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);

    if (opts_.offscreen) {
      win_ = gtk_offscreen_window_new();
      gtk_widget_set_size_request(GTK_WIDGET(view_), opts_.width, opts_.height);
    } else {
      win_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(win_), opts_.title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(win_), opts_.width, opts_.height);
      if (opts_.min_width > 0 || opts_.min_height > 0) {
        GdkGeometry g{};
        g.min_width = opts_.min_width;
        g.min_height = opts_.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win_), nullptr, &g, GDK_HINT_MIN_SIZE);
      }
    }
    g_object_ref(win_);
    g_signal_connect(win_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(win_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(win_, "window-state-event", G_CALLBACK(on_state), this);
    gtk_container_add(GTK_CONTAINER(win_), GTK_WIDGET(view_));
    gtk_widget_show_all(win_);
    if (!opts_.offscreen) gtk_window_present(GTK_WINDOW(win_));
    webkit_web_view_load_uri(view_, resolve_url(opts_.url).c_str());
    return {};
  }

  void* native_view() const override { return view_; }
  void* native_window() const override { return win_; }

  // Delivers an event to the page through the isolated world.
  void deliver_event(const std::string& text) {
    std::string js = "window.__zorbuEvent(" + common::dump(json(text)) + ")";
    std::string world(bridge::kWorld);
    webkit_web_view_evaluate_javascript(view_, js.c_str(), -1, world.c_str(), nullptr, nullptr, nullptr, nullptr);
  }

 protected:
  std::expected<void, std::string> navigate_impl(const std::string& url) override {
    if (destroyed_) return std::unexpected("window " + label() + " is gone");
    webkit_web_view_load_uri(view_, resolve_url(url).c_str());
    return {};
  }
  std::string url_impl() const override {
    const char* u = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return u ? u : "";
  }
  void show_impl() override {
    if (!destroyed_) gtk_widget_show(win_);
  }
  void hide_impl() override {
    if (!destroyed_) gtk_widget_hide(win_);
  }
  void unminimize_impl() override {
    if (!destroyed_) gtk_window_deiconify(GTK_WINDOW(win_));
  }
  void minimize_impl() override {
    if (!destroyed_) gtk_window_iconify(GTK_WINDOW(win_));
  }
  void toggle_maximize_impl() override {
    if (destroyed_) return;
    if (gtk_window_is_maximized(GTK_WINDOW(win_))) gtk_window_unmaximize(GTK_WINDOW(win_));
    else gtk_window_maximize(GTK_WINDOW(win_));
  }
  std::expected<void, std::string> focus_impl() override {
    if (destroyed_) return std::unexpected("window " + label() + " is gone");
    gtk_window_present_with_time(GTK_WINDOW(win_), GDK_CURRENT_TIME);
    return {};
  }
  void close_impl() override {
    if (destroyed_) return;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    GdkWindow* gw = gtk_widget_get_window(win_);
    ev->any.window = gw ? GDK_WINDOW(g_object_ref(gw)) : nullptr;
    ev->any.send_event = TRUE;
    gboolean handled = FALSE;
    g_signal_emit_by_name(win_, "delete-event", ev, &handled);
    if (!handled) gtk_widget_destroy(win_);
    gdk_event_free(ev);
  }
  void destroy_impl() override {
    if (!destroyed_) gtk_widget_destroy(win_);
  }
  bool visible_impl() const override { return !destroyed_ && gtk_widget_get_visible(win_); }
  bool minimized_impl() const override { return !destroyed_ && iconified_; }
  void start_dragging_impl() override {
    if (destroyed_ || !press_time_) return;
    gtk_window_begin_move_drag(GTK_WINDOW(win_), static_cast<gint>(press_button_), static_cast<gint>(press_x_),
                               static_cast<gint>(press_y_), press_time_);
  }
  void evaluate_impl(const std::string& js, std::function<void(EvalResult)> done) override {
    if (destroyed_) {
      if (done) done(std::unexpected("window " + label() + " is gone"));
      return;
    }
    auto* heap = done ? new std::function<void(EvalResult)>(std::move(done)) : nullptr;
    webkit_web_view_evaluate_javascript(
        view_, js.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer data) {
          std::unique_ptr<std::function<void(EvalResult)>> cb(static_cast<std::function<void(EvalResult)>*>(data));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
          EvalResult out;
          if (!v) {
            out = std::unexpected(err ? std::string(err->message) : "evaluation failed");
            g_clear_error(&err);
          } else {
            char* text = jsc_value_to_json(v, 0);
            out = std::string(text ? text : "null");
            g_free(text);
            g_object_unref(v);
          }
          if (cb) (*cb)(std::move(out));
        },
        heap);
  }

 private:
  void add_script(const std::string& src, bool all_frames, const char* world) {
    auto frames = all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME;
    WebKitUserScript* s =
        world ? webkit_user_script_new_for_world(src.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 world, nullptr, nullptr)
              : webkit_user_script_new(src.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                       nullptr);
    webkit_user_content_manager_add_script(ucm_, s);
    webkit_user_script_unref(s);
  }

  static gboolean on_invoke(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                            gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    return self->handle_invoke(value, reply);
  }

  gboolean handle_invoke(JSCValue* value, WebKitScriptMessageReply* reply) {
    if (!jsc_value_is_string(value)) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    json msg = common::parse_outside(raw);
    g_free(raw);
    json call = msg.is_object() && msg.contains("call") && msg["call"].is_string()
                    ? common::parse_outside(msg["call"].get<std::string>())
                    : json();
    if (!msg.is_object() || !msg.contains("url") || !msg["url"].is_string() || !call.is_object() ||
        !call.contains("cmd") || !call["cmd"].is_string()) {
      webkit_script_message_reply_return_error_message(reply, "malformed call");
      return TRUE;
    }
    Invocation inv;
    inv.command = call["cmd"].get<std::string>();
    inv.args = call.contains("args") ? call["args"] : json::object();
    inv.caller.window = label();
    inv.caller.url = msg["url"].get<std::string>();
    inv.caller.origin = origin_of(inv.caller.url);
    inv.caller.local = inv.caller.origin == kAppOrigin;
    // The frame's own report must match what the view shows: a call that
    // raced a navigation is refused rather than checked against either page.
    bool same_page = origin_of(url_impl()) == inv.caller.origin;
    if (!same_page || (!inv.caller.local && !owner_.app.origin_allowed(inv.caller.origin))) {
      std::string refusal = not_allowed_text(inv.command);
      webkit_script_message_reply_return_error_message(reply, refusal.c_str());
      return TRUE;
    }
    webkit_script_message_reply_ref(reply);
    struct Pending {
      explicit Pending(WebKitScriptMessageReply* r) : reply(r) {}
      Pending(const Pending&) = delete;
      ~Pending() { webkit_script_message_reply_unref(reply); }
      WebKitScriptMessageReply* reply;
    };
    auto pending = std::make_shared<Pending>(reply);
    invoke(std::move(inv), [pending](CommandResult result) {
      auto answer = [pending, result = std::move(result)] {
        if (result) {
          JSCValue* v = jsc_value_new_string(reply_context(), result->c_str());
          webkit_script_message_reply_return_value(pending->reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(pending->reply, result.error().c_str());
        }
      };
      if (on_main_thread()) answer();
      else dispatch(std::move(answer));
    });
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* self = static_cast<GtkWin*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string url = webkit_uri_request_get_uri(req) ? webkit_uri_request_get_uri(req) : "";
    webkit_policy_decision_ignore(decision);
    if (self->opts_.on_new_window) self->opts_.on_new_window(url);
    return TRUE;
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static gboolean on_button_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    self->press_button_ = ev->button;
    self->press_x_ = ev->x_root;
    self->press_y_ = ev->y_root;
    self->press_time_ = ev->time;
    return FALSE;
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    WindowEvent ev{WindowEvent::Kind::CloseRequested};
    self->owner_.window_event(*self, ev);
    return ev.prevent_close ? TRUE : FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<GtkWin*>(data);
    if (self->destroyed_) return;
    self->destroyed_ = true;
    WindowEvent ev{WindowEvent::Kind::Destroyed};
    self->owner_.window_event(*self, ev);
    self->owner_.forget_window(self->label());
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    static_cast<GtkWin*>(data)->iconified_ = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
  }

  App::Impl& owner_;
  WindowOptions opts_;
  GtkWidget* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  bool destroyed_ = false;
  bool iconified_ = false;
  guint press_button_ = 0;
  gdouble press_x_ = 0, press_y_ = 0;
  guint32 press_time_ = 0;
};

// --- app scheme ----------------------------------------------------------------

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  std::string path = path_c && *path_c ? path_c : "/";
  if (path == "/") path = "/index.html";
  std::optional<std::string> body;
  if (uri && origin_of(uri) == kAppOrigin && impl->opts.assets.get) body = impl->opts.assets.get(path);
  bool found = body.has_value();
  if (!found) body = "not found";
  gsize size = body->size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body->data(), size), static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(resp, found ? mime_for(path).c_str() : "text/plain; charset=utf-8");
  if (!found) webkit_uri_scheme_response_set_status(resp, 404, "Not Found");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (found && impl->opts.assets.csp) {
    std::string csp = impl->opts.assets.csp(path);
    if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

}  // namespace

WebKitWebContext* App::Impl::web_context() {
  if (context) return context;
  std::string id = opts.identifier.empty() ? "zorbu-desktop" : opts.identifier;
  auto base = app.path().app_data_dir();
  const std::filesystem::path data_base = base ? *base : std::filesystem::path(g_get_user_data_dir()) / id;
  const std::filesystem::path cache_base = std::filesystem::path(g_get_user_cache_dir()) / id;
  std::string data_dir = (data_base / "webview").string();
  std::string cache_dir = (cache_base / "webview").string();
  // The platform's session lives here: the folders are the user's alone, so
  // whatever the engine writes in them is too, and the cookie file is made
  // 0600 before the engine opens it (its journals take the file's mode).
  // Where they cannot be made the engine keeps what it can in memory.
  // The engine would make its own folders and files here with the umask's
  // modes (0777 under umask 000): the ones it is known to make are made first,
  // for the user alone. The umask stays as it is: it is the whole process's,
  // and the jobs and files made meanwhile on other threads are the user's.
  for (const auto& dir : {data_base, data_base / "webview", cache_base, cache_base / "webview"})
    (void)common::make_private_dir(dir);
  for (const char* engine_dir : {"storage", "mediakeys", "localstorage"})
    (void)common::make_private_dir(data_dir + "/" + engine_dir);
  for (const char* engine_dir : {"WebKitCache", "CacheStorage"})
    (void)common::make_private_dir(cache_dir + "/" + engine_dir);
  std::string cookies = data_dir + "/cookies.sqlite";
  for (const auto& file : {cookies, cache_dir + "/hsts-storage.sqlite"}) (void)common::make_private_file(file);
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                  "base-cache-directory", cache_dir.c_str(), nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(mgr), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  context = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  return context;
}

void App::Impl::window_event(GtkWin& w, WindowEvent& ev) {
  if (opts.on_window_event) opts.on_window_event(w, ev);
}

void App::Impl::forget_window(const std::string& label) {
  // Erased later: the window object is still on the stack of its own signal.
  dispatch([this, label] {
    auto it = windows.find(label);
    if (it != windows.end() && it->second->destroyed()) windows.erase(it);
  });
}

void App::Impl::release_for_relaunch() {
  if (single) single->release();
}

void App::Impl::relaunch() {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  // A fresh start: not this process's ignored SIGPIPE nor this thread's mask.
  keeper::SpawnAttr attr;
  int rc = posix_spawn(&pid, exe_path.c_str(), nullptr, attr.get(), args.data(), environ);
  if (rc != 0) std::fprintf(stderr, "relaunch of %s failed: %s\n", exe_path.c_str(), std::strerror(rc));
}

// --- path service ----------------------------------------------------------------

std::expected<std::filesystem::path, std::string> PathService::app_data_dir() const { return paths::data_dir(); }

std::expected<std::filesystem::path, std::string> PathService::resource_dir() const {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("the program's folder is unknown: " + ec.message());
  return exe.parent_path();
}

// --- App -----------------------------------------------------------------------------

App::App(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  std::error_code ec;
  impl_->exe_path = std::filesystem::read_symlink("/proc/self/exe", ec);
  the_app = this;
}

App::~App() {
  impl_->windows.clear();
  if (impl_->context) g_object_unref(impl_->context);
  if (the_app == this) the_app = nullptr;
}

App* App::get() { return the_app; }

namespace {
void register_window_commands(App& app) {
  auto on_caller = [&app](void (*act)(Window&)) {
    return [&app, act](const Invocation& call) -> CommandResult {
      Window* w = app.window(call.caller.window);
      if (!w) return std::unexpected("window " + call.caller.window + " not found");
      act(*w);
      return std::string("null");
    };
  };
  register_sync_command("plugin:window|minimize", on_caller([](Window& w) { w.minimize(); }));
  register_sync_command("plugin:window|toggle_maximize", on_caller([](Window& w) { w.toggle_maximize(); }));
  register_sync_command("plugin:window|internal_toggle_maximize", on_caller([](Window& w) { w.toggle_maximize(); }));
  register_sync_command("plugin:window|close", on_caller([](Window& w) { w.close(); }));
  register_sync_command("plugin:window|start_dragging", on_caller([](Window& w) { w.start_dragging(); }));
  register_sync_command("plugin:window|set_theme", [](const Invocation& call) -> CommandResult {
    commands::Args a("plugin:window|set_theme", call.args);
    auto theme = a.optional_text("theme");
    if (!theme) return std::unexpected(theme.error());
    if (*theme && **theme != "light" && **theme != "dark")
      return std::unexpected(a.wrong_type("theme", "\"light\", \"dark\" or null"));
    gboolean dark = *theme && **theme == "dark";
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
    return std::string("null");
  });
}

// Event names are plain words: letters, digits and "-/:_".
std::expected<std::string, std::string> event_name(const commands::Args& a) {
  auto name = a.text("event");
  if (!name) return name;
  bool plain = !name->empty() && std::all_of(name->begin(), name->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
           c == ':' || c == '_';
  });
  if (!plain) return std::unexpected(a.wrong_type("event", "a name of letters, digits and \"-/:_\""));
  return name;
}

// The event service of the page: the same events as window.__ZORBU__.listen.
// The page keeps its listeners itself (the bridge script pairs the listener
// ids answered here with its callbacks); the shell hands out the ids and
// carries what a page emits to the pages that may listen.
void register_event_commands(App& app) {
  static std::atomic<std::uint64_t> next_listener{1};
  register_sync_command("plugin:event|listen", [](const Invocation& call) -> CommandResult {
    commands::Args a("plugin:event|listen", call.args);
    if (auto name = event_name(a); !name) return std::unexpected(name.error());
    if (auto handler = a.unsigned_integer("handler"); !handler) return std::unexpected(handler.error());
    return std::to_string(next_listener++);
  });
  register_sync_command("plugin:event|unlisten", [](const Invocation& call) -> CommandResult {
    commands::Args a("plugin:event|unlisten", call.args);
    if (auto name = event_name(a); !name) return std::unexpected(name.error());
    if (auto id = a.unsigned_integer("eventId"); !id) return std::unexpected(id.error());
    return std::string("null");
  });
  register_sync_command("plugin:event|emit", [&app](const Invocation& call) -> CommandResult {
    commands::Args a("plugin:event|emit", call.args);
    auto name = event_name(a);
    if (!name) return std::unexpected(name.error());
    app.emit(*name, a.optional_value("payload").value_or(json()));
    return std::string("null");
  });
  register_sync_command("plugin:event|emit_to", [&app](const Invocation& call) -> CommandResult {
    commands::Args a("plugin:event|emit_to", call.args);
    std::optional<std::string> label;
    if (auto target = a.optional_value("target"); target && target->is_string()) {
      label = target->get<std::string>();
    } else if (target && target->is_object() && target->contains("label") && (*target)["label"].is_string()) {
      label = (*target)["label"].get<std::string>();
    } else if (target) {
      return std::unexpected(a.wrong_type("target", "a window label or an object {label}"));
    } else {
      return std::unexpected(a.missing("target"));
    }
    auto name = event_name(a);
    if (!name) return std::unexpected(name.error());
    // Only window "main" carries a page that listens.
    if (*label == "main") app.emit(*name, a.optional_value("payload").value_or(json()));
    return std::string("null");
  });
}
}  // namespace

int App::run(int argc, char** argv) {
  claim_main_thread();
  impl_->argv.assign(argv, argv + argc);
  if (impl_->opts.single_instance) {
    std::vector<std::string> args(impl_->argv.begin() + (argc > 0 ? 1 : 0), impl_->argv.end());
    std::error_code ec;
    std::string cwd = std::filesystem::current_path(ec).string();
    std::string id = impl_->opts.identifier.empty() ? "zorbu-desktop" : impl_->opts.identifier;
    auto got = SingleInstance::acquire(g_get_user_runtime_dir(), id, args, cwd);
    if (!got) return 0;
    impl_->single = std::move(*got);
  }
  if (!gtk_init_check(&argc, &argv)) fatal("error while building the application: cannot open the display");
  register_window_commands(*this);
  register_event_commands(*this);
  if (impl_->single)
    impl_->single->listen([this](std::vector<std::string> args, std::string cwd) {
      if (impl_->opts.on_second_instance) impl_->opts.on_second_instance(*this, std::move(args), std::move(cwd));
    });
  dispatch([this] {
    if (!impl_->opts.setup) return;
    if (auto r = impl_->opts.setup(*this); !r) fatal("Failed to setup app: " + r.error());
  });
  gtk_main();
  impl_->loop_ended = true;
  if (impl_->opts.on_exit) impl_->opts.on_exit(*this);
  impl_->windows.clear();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  if (impl_->restart_requested) {
    impl_->release_for_relaunch();
    impl_->relaunch();
    return 0;
  }
  if (impl_->single) impl_->single->release();
  return impl_->exit_code;
}

std::expected<Window*, std::string> App::create_window(const WindowOptions& options) {
  if (window(options.label)) return std::unexpected("a window with label " + options.label + " already exists");
  auto win = std::make_unique<GtkWin>(*impl_, options);
  if (auto r = win->build(impl_->web_context()); !r) return std::unexpected(r.error());
  Window* raw = win.get();
  impl_->windows.erase(options.label);  // a destroyed one waiting to be erased
  impl_->windows.emplace(options.label, std::move(win));
  return raw;
}

void App::prepare_web_context() { impl_->web_context(); }

Window* App::window(std::string_view label) {
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end() || it->second->destroyed()) return nullptr;
  return it->second.get();
}

void App::allow_remote_origin(std::string origin) {
  std::lock_guard lock(impl_->origins_mu);
  impl_->remote_origins.insert(lower_ascii(origin));
}

bool App::origin_allowed(std::string_view origin) const {
  std::lock_guard lock(impl_->origins_mu);
  return impl_->remote_origins.contains(origin);
}

void App::emit(const std::string& event, const json& payload) {
  std::string text = common::dump(json{{"event", event}, {"payload", payload}});
  dispatch([this, text = std::move(text)] {
    auto it = impl_->windows.find("main");
    if (it == impl_->windows.end() || it->second->destroyed() || !it->second->bridge()) return;
    GtkWin& w = *it->second;
    Caller caller;
    caller.window = w.label();
    caller.url = w.url();
    caller.origin = origin_of(caller.url);
    caller.local = caller.origin == kAppOrigin;
    if (!caller.local && !origin_allowed(caller.origin)) return;
    // Pages get events only where the permission tables let them listen.
    if (!check_access(caller, "plugin:event|listen")) w.deliver_event(text);
  });
}

Emitter App::emitter() {
  return [this](const std::string& event, const json& payload) { emit(event, payload); };
}

void App::exit(int code) {
  dispatch([this, code] {
    impl_->exit_code = code;
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

void App::restart() {
  impl_->release_for_relaunch();
  impl_->relaunch();
  std::fflush(nullptr);
  _exit(0);
}

void App::restart_from_worker() {
  impl_->restart_requested = true;
  exit(kRestartExitCode);
  for (;;) pause();
}

std::expected<void, std::string> App::open_url(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) {
    std::string text = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected(text);
  }
  return {};
}

std::expected<void, std::string> App::open_path(const std::filesystem::path& path) {
  GError* err = nullptr;
  char* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
  if (!uri) {
    std::string text = err ? err->message : "not a usable path";
    g_clear_error(&err);
    return std::unexpected(text);
  }
  auto r = open_url(uri);
  g_free(uri);
  return r;
}

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  _exit(101);
}

}  // namespace shell
