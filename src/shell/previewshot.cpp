#include "shell/previewshot.hpp"

#include <cairo.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/origins.hpp"
#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/params.hpp"
#include "common/url.hpp"
#include "link/rpc.hpp"
#include "shell/app.hpp"
#include "shell/main_loop.hpp"

namespace previewshot {

using Clock = std::chrono::steady_clock;

namespace {

// A queue that the main loop fills and a pool thread waits on. Both sides hold
// it, so whatever arrives after the waiter gave up lands here and is dropped
// with the last holder.
template <class T>
class Channel {
 public:
  void send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // The next item; nothing once the deadline passed, or the channel is closed and empty.
  std::optional<T> receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    return value;
  }
  void drain() {
    std::lock_guard lock(mu_);
    items_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The sending end: when its last holder lets go (the main loop dropping a
// posted function unrun, an engine callback freed without an answer, the
// window dropping its load listener) the channel closes and the waiter wakes.
template <class T>
struct Sender {
  explicit Sender(std::shared_ptr<Channel<T>> c) : channel(std::move(c)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { channel->close(); }
  std::shared_ptr<Channel<T>> channel;
};

template <class T>
using Reply = std::function<void(T)>;

// Posts `start` to the main loop with a reply that it calls, at once or from
// an engine callback, and waits for that answer until `deadline`. Nothing when
// none came in time. `start` must own everything it uses: the waiter may be
// gone by the time it runs.
template <class T>
std::optional<T> ask_main(std::function<void(Reply<T>)> start, Clock::time_point deadline) {
  auto channel = std::make_shared<Channel<T>>();
  auto sender = std::make_shared<Sender<T>>(channel);
  shell::dispatch([start = std::move(start), sender]() mutable {
    start([sender](T value) { sender->channel->send(std::move(value)); });
  });
  sender.reset();
  return channel->receive_until(deadline);
}

struct Load {
  std::uint64_t navigation = 0;  // the navigation that was newest when it finished
  std::string url;
};

constexpr std::string_view kGone = "window preview-shot is gone";
constexpr std::string_view kNoAnswer = "the main loop did not answer";

json not_captured(std::string_view error) { return json{{"captured", false}, {"error", error}}; }

// "30" for 30 s; fractions only when a test shortened the wait.
std::string seconds_text(std::chrono::milliseconds span) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(span.count()) / 1000.0);
  return buf;
}

// The recorder is reset at the start of every top-level document, before the
// page's own scripts run.
std::string record_script(const std::string& console_script) {
  return "window." + std::string(kRecordGlobal) + " = [];\n" + console_script;
}

// A page whose global throws when read counts as having recorded nothing.
std::string read_record_expression() {
  return "(() => { try { return window." + std::string(kRecordGlobal) + " || []; } catch (e) { return null; } })()";
}

// Only an array of texts is a list of console lines; anything else is none.
json parse_logs(const std::string& text) {
  json value = common::parse_outside(text);
  if (!value.is_array()) return json::array();
  for (const auto& item : value)
    if (!item.is_string()) return json::array();
  return value;
}

}  // namespace

struct CaptureWindow {
  shell::App* app = nullptr;
  std::shared_ptr<Channel<Load>> loads;
  // The count of navigations asked of the window; main loop only. A load
  // that finishes late for an earlier page carries an older count.
  std::shared_ptr<std::uint64_t> navigations;
  bool console_on = false;
};

namespace {

// Main loop only. The window of this application, or null once it is gone
// (also when the application itself is gone).
shell::Window* find_window(shell::App* app) {
  if (!app || shell::App::get() != app) return nullptr;
  return app->window(kWindowLabel);
}

// What the window's loads tell, kept on the main loop.
struct LoadWatch {
  std::shared_ptr<Sender<Load>> loads;
  std::shared_ptr<std::uint64_t> navigations;
  std::uint64_t started_in = 0;  // the navigation during which the current load started
  bool cancelled = false;        // the current load was stopped by a newer one
};

// A load that was stopped, or that started before the newest navigation was
// asked for, is an earlier page's: only the others are told.
void on_page_load(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& watch = **static_cast<std::shared_ptr<LoadWatch>*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    watch.started_in = *watch.navigations;
    watch.cancelled = false;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  bool current = !watch.cancelled && watch.started_in == *watch.navigations;
  watch.cancelled = false;
  if (!current) return;
  const char* uri = webkit_web_view_get_uri(view);
  watch.loads->channel->send(Load{*watch.navigations, uri ? uri : ""});
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
  auto& watch = **static_cast<std::shared_ptr<LoadWatch>*>(data);
  if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) watch.cancelled = true;
  return FALSE;  // the engine's own error page still shows
}

// The handlers hold the watch until the web view goes; then the channel closes.
void watch_loads(WebKitWebView* view, const std::shared_ptr<LoadWatch>& watch) {
  auto free_watch = [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<LoadWatch>*>(data); };
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_page_load), new std::shared_ptr<LoadWatch>(watch),
                        free_watch, GConnectFlags(0));
  g_signal_connect_data(view, "load-failed", G_CALLBACK(on_load_failed), new std::shared_ptr<LoadWatch>(watch),
                        free_watch, GConnectFlags(0));
}

std::expected<std::shared_ptr<CaptureWindow>, std::string> make_window(shell::App* app, const Timings& timings) {
  std::shared_ptr<const std::string> script;
  if (auto console = app->state().try_get<web::ConsoleScript>()) {
    // Without the script the window records nothing, for good.
    if (auto got = web::fetch_console_script(*console)) script = *got;
  }
  auto made = std::make_shared<CaptureWindow>();
  made->app = app;
  made->loads = std::make_shared<Channel<Load>>();
  made->navigations = std::make_shared<std::uint64_t>(0);
  made->console_on = script != nullptr;

  auto loads = std::make_shared<Sender<Load>>(made->loads);
  auto navigations = made->navigations;
  auto built = ask_main<std::expected<void, std::string>>(
      [app, script, loads, navigations](Reply<std::expected<void, std::string>> reply) {
        if (!app || shell::App::get() != app) return reply(std::unexpected(std::string(kGone)));
        // Left by an earlier attempt whose answer came too late.
        if (shell::Window* old = app->window(kWindowLabel)) old->destroy();
        shell::WindowOptions o;
        o.label = std::string(kWindowLabel);
        o.url = "about:blank";
        o.offscreen = true;  // a window never shown cannot be captured
        o.width = 1280;
        o.height = 800;
        if (script) o.init_scripts.push_back({record_script(*script), shell::InitScript::Frames::Top});
        auto w = app->create_window(o);
        if (!w) return reply(std::unexpected(w.error()));
        watch_loads(WEBKIT_WEB_VIEW((*w)->native_view()),
                    std::make_shared<LoadWatch>(LoadWatch{.loads = loads, .navigations = navigations}));
        reply({});
      },
      Clock::now() + timings.main_loop_timeout);
  if (!built) return std::unexpected(std::string(kNoAnswer));
  if (!*built) return std::unexpected(built->error());
  return made;
}

using Shot = std::expected<std::shared_ptr<cairo_surface_t>, std::string>;

void on_capture_complete(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Reply<Shot>> reply(static_cast<Reply<Shot>*>(data));
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &err);
  if (!surface) {
    std::string text = err ? err->message : "the page could not be captured";
    g_clear_error(&err);
    return (*reply)(std::unexpected(text));
  }
  (*reply)(std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy));
}

// Main loop: asks the engine for the visible page.
void request_capture(shell::App* app, Reply<Shot> reply) {
  shell::Window* w = find_window(app);
  if (!w) return reply(std::unexpected(std::string(kGone)));
  auto* heap = new Reply<Shot>(std::move(reply));
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(w->native_view()), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, on_capture_complete, heap);
}

// The image as a PNG file; encoded on the waiting thread, not the main loop.
std::expected<std::string, std::string> read_capture(cairo_surface_t* surface) {
  std::string out;
  cairo_status_t st = cairo_surface_write_to_png_stream(
      surface,
      [](void* closure, const unsigned char* data, unsigned int length) -> cairo_status_t {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  if (st != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string(cairo_status_to_string(st)));
  return out;
}

std::expected<Png, std::string> take_png(CaptureWindow& window, const Timings& timings) {
  shell::App* app = window.app;
  auto shot = ask_main<Shot>([app](Reply<Shot> reply) { request_capture(app, std::move(reply)); },
                             Clock::now() + timings.capture_timeout);
  if (!shot) return std::unexpected(std::string("拍图超时"));
  if (!*shot) return std::unexpected(shot->error());
  auto bytes = read_capture(shot->value().get());
  if (!bytes) return std::unexpected(bytes.error());
  return check_png(std::move(*bytes));
}

// Reads the console lines; null when the window does not record.
std::expected<json, std::string> read_logs(CaptureWindow& window, const Timings& timings) {
  if (!window.console_on) return json(nullptr);
  shell::App* app = window.app;
  auto answer = ask_main<shell::EvalResult>(
      [app](Reply<shell::EvalResult> reply) {
        shell::Window* w = find_window(app);
        if (!w) return reply(std::unexpected(std::string(kGone)));
        w->evaluate(read_record_expression(), std::move(reply));
      },
      Clock::now() + timings.console_timeout);
  if (!answer) return std::unexpected(std::string("读页面报错超时"));
  if (!*answer) return std::unexpected(answer->error());
  return parse_logs(**answer);
}

std::expected<json, std::string> render_steps(CaptureWindow& window, const CaptureRequest& request,
                                              const Timings& timings) {
  window.loads->drain();
  shell::App* app = window.app;
  auto navigations = window.navigations;
  // Resize and navigate in one visit to the main loop; the answer is the
  // number of this navigation.
  using Started = std::expected<std::uint64_t, std::string>;
  auto started = ask_main<Started>(
      [app, navigations, url = request.url, width = request.width, height = request.height](Reply<Started> reply) {
        shell::Window* w = find_window(app);
        if (!w) return reply(std::unexpected("调不了网页窗口大小: " + std::string(kGone)));
        int wd = static_cast<int>(width), ht = static_cast<int>(height);
        gtk_widget_set_size_request(GTK_WIDGET(w->native_view()), wd, ht);
        // An offscreen window lays itself out only when asked: without this
        // the new size would show up one capture late.
        gtk_container_check_resize(GTK_CONTAINER(w->native_window()));
        std::uint64_t mine = ++*navigations;
        if (auto r = w->navigate(url); !r) return reply(std::unexpected("打不开 " + url + ": " + r.error()));
        reply(mine);
      },
      Clock::now() + timings.main_loop_timeout);
  if (!started) return std::unexpected("打不开 " + request.url + ": " + std::string(kNoAnswer));
  if (!*started) return std::unexpected(started->error());

  auto deadline = Clock::now() + timings.load_timeout;
  for (;;) {
    auto load = window.loads->receive_until(deadline);
    if (!load)
      return std::unexpected(request.url + " 等了 " + seconds_text(timings.load_timeout) + " 秒没加载完");
    // A redirected page counts: only the navigation is compared, not the URL.
    if (load->navigation == **started && load->url != "about:blank") break;
  }

  std::this_thread::sleep_for(request.settle);

  auto logs = read_logs(window, timings);
  if (!logs) return std::unexpected(logs.error());
  auto png = take_png(window, timings);
  if (!png) return std::unexpected(png.error());
  return json{{"captured", true},
              {"height", png->height},
              {"logs", std::move(*logs)},
              {"png_b64", common::base64_encode(png->bytes)},
              {"width", png->width}};
}

}  // namespace

std::uint32_t size_param(const json& params, std::string_view key, std::uint32_t fallback) {
  auto v = common::non_negative(common::member(params, key));
  if (!v) return fallback;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(*v, 3000), 200));
}

std::expected<CaptureRequest, std::string> read_request(const json& params, const Timings& timings) {
  auto port = common::non_negative(common::member(params, "port"));
  if (!port || *port < 1 || *port > 65535) return std::unexpected(std::string("port must be 1-65535"));
  std::string path = "/";
  if (const std::string* p = common::text_member(params, "path")) {
    path = *p;
    if (!path.starts_with('/')) return std::unexpected("path must start with /: " + path);
  }
  auto url = common::Url::parse("http://localhost:" + std::to_string(*port) + path);
  if (!url) return std::unexpected("bad path " + path + ": " + url.error());
  if (url->host() != "localhost" || url->port_or_default() != *port)
    return std::unexpected("path must stay on this computer: " + path);

  CaptureRequest request;
  request.url = url->href();
  request.width = size_param(params, "width", 1280);
  request.height = size_param(params, "height", 800);
  if (auto settle = common::non_negative(common::member(params, "settle_ms")))
    request.settle = std::chrono::milliseconds(
        std::min<std::uint64_t>(*settle, static_cast<std::uint64_t>(timings.settle_cap.count())));
  return request;
}

std::expected<Png, std::string> check_png(std::string bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kSignature, sizeof kSignature) != 0)
    return std::unexpected(std::string("拍出来的不是 PNG"));
  auto be32 = [&](std::size_t at) {
    auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
  };
  Png png;
  png.width = be32(16);
  png.height = be32(20);
  png.bytes = std::move(bytes);
  return png;
}

std::expected<json, std::string> render_preview(CaptureWindow& window, const CaptureRequest& request,
                                                const Timings& timings) {
  auto result = render_steps(window, request, timings);
  // Between captures the window shows nothing, whatever happened above.
  shell::dispatch([app = window.app, navigations = window.navigations] {
    if (shell::Window* w = find_window(app)) {
      ++*navigations;
      (void)w->navigate("about:blank");
    }
  });
  return result;
}

rpc::RpcResult capture_preview(shell::App* app, PreviewSlot& slot, const json& params, const Timings& timings) {
  if (!app) return std::unexpected(std::string(kNotReady));
  auto request = read_request(params, timings);
  if (!request) return std::unexpected(request.error());
  // One capture at a time: they share the window.
  std::lock_guard lock(slot.mu);
  if (!slot.window) {
    auto made = make_window(app, timings);
    if (!made) return not_captured("开不了网页窗口: " + made.error());
    slot.window = std::move(*made);
  }
  auto shot = render_preview(*slot.window, *request, timings);
  if (!shot) return not_captured(shot.error());
  return std::move(*shot);
}

rpc::Methods::value_type install_capture(shell::App& app) {
  app.state().manage(std::make_shared<PreviewSlot>());
  // Weak: a link task may outlive the application.
  auto handler = [&app, weak = std::weak_ptr<PreviewSlot>(app.state().try_get<PreviewSlot>())](
                     const rpc::Call& call) -> rpc::RpcResult {
    auto slot = weak.lock();
    if (!slot) return std::unexpected(std::string(kNotReady));
    return capture_preview(&app, *slot, call.params);
  };
  return {"preview.capture", rpc::Method{std::move(handler)}};
}

}  // namespace previewshot
