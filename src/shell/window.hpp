#pragma once
// Windows with one web view each, found by label. Main thread only: a Window&
// is valid until the window is destroyed; other threads go through dispatch().
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct InitScript {
  enum class Frames { Top, All };
  std::string source;
  Frames frames = Frames::Top;  // injected at document start
};

struct WindowOptions {
  std::string label;
  // "http://…"/"https://…" as is; anything else is a path of the embedded
  // assets, served from the app scheme ("index.html" → zorbu://localhost/index.html).
  std::string url;
  std::string title;
  int width = 800, height = 600;          // inner size, logical pixels
  int min_width = 0, min_height = 0;      // 0: no minimum
  std::optional<std::string> user_agent;  // none: the web engine's own
  std::vector<InitScript> init_scripts;
  // The command bridge and page events (window "main" only).
  bool bridge = false;
  // Called with the URL of every request to open a new window; no window ever
  // opens. Null: such requests are dropped.
  std::function<void(const std::string& url)> on_new_window;
  bool offscreen = false;  // rendered but never on screen (page captures)
};

// The outcome of an evaluation: the value as JSON text, or the error text.
using EvalResult = std::expected<std::string, std::string>;

class Window {
 public:
  virtual ~Window() = default;
  const std::string& label() const { return label_; }

  // Loads a URL (same forms as WindowOptions::url).
  std::expected<void, std::string> navigate(const std::string& url) { return navigate_impl(url); }
  std::string url() const { return url_impl(); }
  void show() { show_impl(); }
  void hide() { hide_impl(); }
  void unminimize() { unminimize_impl(); }
  void minimize() { minimize_impl(); }
  void toggle_maximize() { toggle_maximize_impl(); }
  std::expected<void, std::string> focus() { return focus_impl(); }
  void close() { close_impl(); }  // as if the user closed it (window events see it)
  void destroy() { destroy_impl(); }
  bool visible() const { return visible_impl(); }
  bool minimized() const { return minimized_impl(); }
  void start_dragging() { start_dragging_impl(); }

  // Runs script text in the page's main world, top frame; `done` (optional)
  // gets the completion value as JSON text ("null" when not serialisable).
  void evaluate(const std::string& js, std::function<void(EvalResult)> done = {}) {
    evaluate_impl(js, std::move(done));
  }

  // The WebKitWebView* and GtkWindow* behind the window, for code that must
  // talk to the engine itself (page capture).
  virtual void* native_view() const = 0;
  virtual void* native_window() const = 0;

 protected:
  explicit Window(std::string label) : label_(std::move(label)) {}
  virtual std::expected<void, std::string> navigate_impl(const std::string& url) = 0;
  virtual std::string url_impl() const = 0;
  virtual void show_impl() = 0;
  virtual void hide_impl() = 0;
  virtual void unminimize_impl() = 0;
  virtual void minimize_impl() = 0;
  virtual void toggle_maximize_impl() = 0;
  virtual std::expected<void, std::string> focus_impl() = 0;
  virtual void close_impl() = 0;
  virtual void destroy_impl() = 0;
  virtual bool visible_impl() const = 0;
  virtual bool minimized_impl() const = 0;
  virtual void start_dragging_impl() = 0;
  virtual void evaluate_impl(const std::string& js, std::function<void(EvalResult)> done) = 0;

 private:
  std::string label_;
};

// Window events that listeners see. A listener may set prevent_close on a
// close request; the window then stays.
struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed };
  Kind kind;
  bool prevent_close = false;
};

}  // namespace shell
