// "preview.capture" in a real offscreen web view, of pages served on 127.0.0.1.
#include "shell/previewshot.hpp"

#include <cairo.h>

#include <atomic>
#include <thread>

#include "app/origins.hpp"
#include "e2e/shell_harness.hpp"
#include "jobs/host.hpp"
#include "link/rpc.hpp"
#include "ops/fsops.hpp"
#include "peers/http_peer.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpRequest;
using peers::HttpResponse;
using previewshot::Timings;

// A stand-in for the platform's recorder: console lines as "level: text".
const char* kRecorder = R"JS((() => {
  for (const level of ['log', 'info', 'warn', 'error']) {
    const original = console[level];
    console[level] = (...args) => {
      window.__zorbuConsoleRecord.push(level + ': ' + args.map(String).join(' '));
      original.apply(console, args);
    };
  }
})();)JS";

std::string page(std::string_view colour, std::string_view script) {
  return "<!doctype html><html><body style='margin:0;background:" + std::string(colour) + "'><script>" +
         std::string(script) + "</script></body></html>";
}

constexpr std::uint32_t kRed = 0xff0000, kBlue = 0x0000ff, kGreen = 0x00ff00;

// The PNG of a result: its size and the colour at its centre (0xRRGGBB).
struct Image {
  int width = 0, height = 0;
  std::uint32_t centre = 0;
};

Image decode(const json& result) {
  auto bytes = fsops::base64_decode(result.at("png_b64").get<std::string>());
  if (!bytes) return {};
  struct Reader {
    const std::string& data;
    std::size_t at = 0;
  } reader{*bytes};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) -> cairo_status_t {
        auto* r = static_cast<Reader*>(closure);
        if (r->data.size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data.data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Image image;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    image.width = cairo_image_surface_get_width(s);
    image.height = cairo_image_surface_get_height(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    std::uint32_t px;
    std::memcpy(&px, data + (image.height / 2) * stride + (image.width / 2) * 4, 4);
    image.centre = px & 0xffffff;
  }
  cairo_surface_destroy(s);
  return image;
}

// A capture on a worker thread, as the blocking pool runs it, while the test
// keeps the main loop turning.
class Capture {
 public:
  Capture(shell::App& app, previewshot::PreviewSlot& slot, json params, Timings timings = {})
      : thread_([this, &app, &slot, params = std::move(params), timings] {
          result_ = previewshot::capture_preview(&app, slot, params, timings);
          done_ = true;
        }) {}
  explicit Capture(std::function<rpc::RpcResult()> fn) : thread_([this, fn = std::move(fn)] {
    result_ = fn();
    done_ = true;
  }) {}
  ~Capture() {
    if (thread_.joinable()) thread_.join();
  }
  rpc::RpcResult wait() {
    spin_until([&] { return done_.load(); }, 100s);
    thread_.join();
    return result_;
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  rpc::RpcResult result_;
  std::thread thread_;
};

// The window "preview-shot" shows about:blank again (the way back is not awaited).
bool back_to_blank(shell::App& app) {
  return spin_until(
      [&] {
        shell::Window* w = app.window(previewshot::kWindowLabel);
        return w && w->url() == "about:blank";
      },
      10s);
}

void serve_recorder(HttpPeer& peer, shell::App& app) {
  peer.route("/__zorbu/console.js", HttpResponse::js(kRecorder));
  app.state().manage(std::make_shared<web::ConsoleScript>(peer.url("/__zorbu/console.js")));
}

std::string base(const HttpPeer& peer) { return "http://localhost:" + std::to_string(peer.port()); }

// --- parameters ------------------------------------------------------------------

TEST(PreviewCapture, ParametersByTheirRules) {
  struct Case {
    json params;
    std::string url_or_error;  // an error unless it starts with "http://"
    std::uint32_t width = 1280, height = 800;
    long settle_ms = 1500;
  };
  const std::vector<Case> cases = {
      // the port: a JSON integer from 1 to 65535, nothing else
      {json{{"port", 0}}, "port must be 1-65535"},
      {json{{"port", 65536}}, "port must be 1-65535"},
      {json{{"port", -1}}, "port must be 1-65535"},
      {json::parse(R"({"port": 3000.5})"), "port must be 1-65535"},
      {json::parse(R"({"port": 3000.0})"), "port must be 1-65535"},
      {json{{"port", "3000"}}, "port must be 1-65535"},
      {json::object(), "port must be 1-65535"},
      {json(nullptr), "port must be 1-65535"},
      {json{{"port", 65535}}, "http://localhost:65535/"},
      // the path
      {json{{"port", 3000}}, "http://localhost:3000/"},
      {json{{"port", 3000}, {"path", 7}}, "http://localhost:3000/"},
      {json{{"port", 3000}, {"path", "app"}}, "path must start with /: app"},
      {json{{"port", 3000}, {"path", ""}}, "path must start with /: "},
      {json{{"port", 80}, {"path", "/"}}, "http://localhost/"},
      {json{{"port", 3000}, {"path", "/a b/../c?x=1#top"}}, "http://localhost:3000/c?x=1#top"},
      {json{{"port", 3000}, {"path", "//elsewhere.test/x"}}, "http://localhost:3000//elsewhere.test/x"},
      // sizes: clamped to 200..3000; anything but a non-negative integer is the default
      {json{{"port", 3000}, {"width", 100}, {"height", 5000}}, "http://localhost:3000/", 200, 3000},
      {json{{"port", 3000}, {"width", "800"}, {"height", -5}}, "http://localhost:3000/", 1280, 800},
      {json::parse(R"({"port": 3000, "width": 640.5, "height": 0})"), "http://localhost:3000/", 1280, 200},
      {json{{"port", 3000}, {"width", 18446744073709551615ull}}, "http://localhost:3000/", 3000, 800},
      // settle: at most 10 s
      {json{{"port", 3000}, {"settle_ms", 60000}}, "http://localhost:3000/", 1280, 800, 10000},
      {json{{"port", 3000}, {"settle_ms", 0}}, "http://localhost:3000/", 1280, 800, 0},
      {json{{"port", 3000}, {"settle_ms", -1}}, "http://localhost:3000/", 1280, 800, 1500},
      {json{{"port", 3000}, {"settle_ms", "5"}}, "http://localhost:3000/", 1280, 800, 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto got = previewshot::read_request(c.params);
    if (!c.url_or_error.starts_with("http://")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.url_or_error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->url, c.url_or_error);
    EXPECT_EQ(got->width, c.width);
    EXPECT_EQ(got->height, c.height);
    EXPECT_EQ(got->settle.count(), c.settle_ms);
  }
  // An injected cap for the settle time.
  auto capped = previewshot::read_request(json{{"port", 1}, {"settle_ms", 60000}}, Timings{.settle_cap = 50ms});
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->settle, 50ms);
}

TEST(PreviewCapture, RefusedUntilStartUpInstalledIt) {
  // Through the dispatcher before start-up, and without an application.
  auto host = std::make_shared<host::Host>("/nonexistent/runtime", "/nonexistent/bin");
  previewshot::PreviewSlot slot;
  for (json params : {json{{"port", 3000}}, json{{"port", 0}}}) {
    for (auto r : {rpc::dispatch_rpc("preview.capture", params, "/nonexistent", host),
                   previewshot::capture_preview(nullptr, slot, params)}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "桌面端还没启动好, 过一会儿再拍");
    }
  }
  EXPECT_FALSE(slot.window);
}

TEST(PreviewCapture, PngChecks) {
  std::string header = "\x89PNG\r\n\x1a\n";
  header += std::string("\0\0\0\x0dIHDR", 8);
  std::string sizes("\x00\x00\x05\x00\x00\x01\x00\x20", 8);  // 1280 by 65568
  auto ok = previewshot::check_png(header + sizes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->width, 1280u);
  EXPECT_EQ(ok->height, 65568u);
  for (std::string bad : {std::string(), (header + sizes).substr(0, 23), "GIF89a" + std::string(30, '\0'),
                          "\x89PNG\r\n\x1a\x0b" + std::string(30, '\0')}) {
    auto r = previewshot::check_png(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "拍出来的不是 PNG");
  }
}

// --- captures ----------------------------------------------------------------------

TEST(PreviewCapture, PageWithItsConsoleLinesAtTheAskedSize) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html(page("#ff0000",
      "console.log('hello', 42); console.error('bad thing');"
      // A text cut inside a surrogate pair: the record reads back with a lone escape.
      "console.log('cut \\ud83d');"
      "console.log('bridge', typeof window.__ZORBU__, !!(window.webkit && window.webkit.messageHandlers &&"
      " window.webkit.messageHandlers.zorbu_invoke));")));
  peer.route("/moved", HttpResponse::redirect(302, "/small"));
  peer.route("/small", HttpResponse::html(page("#0000ff", "console.warn('small');")));
  peer.route("/object", HttpResponse::html(page("#00ff00", "window.__zorbuConsoleRecord = {a: 1};")));
  peer.route("/mixed", HttpResponse::html(page("#00ff00", "window.__zorbuConsoleRecord = ['x', 1];")));
  previewshot::PreviewSlot slot;
  std::vector<json> results;
  std::vector<bool> blank_after;
  run_shell([&](shell::App& app) {
    serve_recorder(peer, app);
    auto capture = [&](json params) {
      params["port"] = peer.port();
      results.push_back(Capture(app, slot, params).wait().value_or(json("error reply")));
      blank_after.push_back(back_to_blank(app));
    };
    capture({{"width", 640}, {"height", 480}, {"settle_ms", 100}});
    // A redirect counts once the page it leads to has loaded; the smaller
    // size shows the window shrinks too.
    capture({{"path", "/moved"}, {"width", 300}, {"height", 250}, {"settle_ms", 0}});
    capture({{"path", "/object"}, {"settle_ms", 0}});
    capture({{"path", "/mixed"}, {"settle_ms", 0}});
  });
  ASSERT_EQ(results.size(), 4u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_EQ(r.value("captured", false), true) << r.dump();
  }
  EXPECT_EQ(results[0]["logs"],
            json::parse(R"(["log: hello 42","error: bad thing","log: cut \ufffd","log: bridge undefined false"])"));
  Image first = decode(results[0]);
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(first.height, 480);
  EXPECT_EQ(first.centre, kRed);
  EXPECT_EQ(results[0]["width"], 640);
  EXPECT_EQ(results[0]["height"], 480);

  // Each document starts with an empty record.
  EXPECT_EQ(results[1]["logs"], json::parse(R"(["warn: small"])"));
  Image second = decode(results[1]);
  EXPECT_EQ(second.width, 300);
  EXPECT_EQ(second.height, 250);
  EXPECT_EQ(second.centre, kBlue);
  EXPECT_EQ(results[1]["width"], 300);

  // A record that is not an array of texts is no lines, not a failure.
  for (int i : {2, 3}) {
    EXPECT_EQ(results[i]["logs"], json::array());
    EXPECT_EQ(decode(results[i]).width, 1280);
    EXPECT_EQ(results[i]["height"], 800);
    EXPECT_EQ(decode(results[i]).centre, kGreen);
  }
  EXPECT_EQ(blank_after, std::vector<bool>(4, true));
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 1u);  // one window, kept
  EXPECT_EQ(peer.requests_to("/small").size(), 1u);
}

TEST(PreviewCapture, PageThatNeverLoadsTimesOutAndTheWindowGoesOn) {
  HttpPeer peer;
  peer.route("/slow", HttpResponse::silent_response());
  peer.route("/", HttpResponse::html(page("#0000ff", "console.log('after');")));
  previewshot::PreviewSlot slot;
  json slow, after;
  bool blank = false;
  run_shell([&](shell::App& app) {
    serve_recorder(peer, app);
    // On a cold engine the abandoned load is still on its way when the next
    // page is asked for.
    slow = Capture(app, slot, {{"port", peer.port()}, {"path", "/slow"}}, Timings{.load_timeout = 1s})
               .wait()
               .value_or(json("error reply"));
    blank = back_to_blank(app);
    // The abandoned load must not pass for the next page's.
    after = Capture(app, slot, {{"port", peer.port()}, {"settle_ms", 0}}).wait().value_or(json("error reply"));
  });
  EXPECT_EQ(slow, (json{{"captured", false}, {"error", base(peer) + "/slow 等了 1 秒没加载完"}}));
  EXPECT_TRUE(blank);
  EXPECT_LE(peer.requests_to("/slow").size(), 1u);
  ASSERT_EQ(after.value("captured", false), true) << after.dump();
  EXPECT_EQ(after["logs"], json::parse(R"(["log: after"])"));
  EXPECT_EQ(decode(after).centre, kBlue);
}

TEST(PreviewCapture, TwoCapturesAtOnceRunOneAfterTheOther) {
  HttpPeer peer;
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> asked;
  auto served = [&](std::string colour, std::string name) {
    return [&, colour, name](const HttpRequest&) {
      std::lock_guard lock(mu);
      asked[name] = std::chrono::steady_clock::now();
      return HttpResponse::html(page(colour, "console.log('" + name + "');"));
    };
  };
  peer.route("/a", served("#ff0000", "a"));
  peer.route("/b", served("#0000ff", "b"));
  previewshot::PreviewSlot slot;
  json a, b;
  bool blank = false;
  run_shell([&](shell::App& app) {
    serve_recorder(peer, app);
    Capture first(app, slot, {{"port", peer.port()}, {"path", "/a"}, {"settle_ms", 500}});
    Capture second(app, slot, {{"port", peer.port()}, {"path", "/b"}, {"settle_ms", 500}});
    a = first.wait().value_or(json("error reply"));
    b = second.wait().value_or(json("error reply"));
    blank = back_to_blank(app);
  });
  ASSERT_EQ(a.value("captured", false), true) << a.dump();
  ASSERT_EQ(b.value("captured", false), true) << b.dump();
  EXPECT_EQ(a["logs"], json::parse(R"(["log: a"])"));
  EXPECT_EQ(b["logs"], json::parse(R"(["log: b"])"));
  EXPECT_EQ(decode(a).centre, kRed);
  EXPECT_EQ(decode(b).centre, kBlue);
  EXPECT_TRUE(blank);
  // The later page was only asked for once the earlier capture had settled.
  ASSERT_EQ(asked.size(), 2u);
  auto gap = asked["a"] > asked["b"] ? asked["a"] - asked["b"] : asked["b"] - asked["a"];
  EXPECT_GE(gap, 500ms);
}

TEST(PreviewCapture, AnswersAfterTheirTimeOutAreDroppedSafely) {
  HttpPeer peer;
  peer.route("/one", HttpResponse::html(page("#ff0000", "console.log('one');")));
  peer.route("/two", HttpResponse::html(page("#0000ff", "console.log('two');")));
  previewshot::PreviewSlot slot;
  json console_late, image_late, then;
  run_shell([&](shell::App& app) {
    serve_recorder(peer, app);
    json one{{"port", peer.port()}, {"path", "/one"}, {"settle_ms", 0}};
    console_late = Capture(app, slot, one, Timings{.console_timeout = 0ms}).wait().value_or(json("error reply"));
    image_late = Capture(app, slot, one, Timings{.capture_timeout = 0ms}).wait().value_or(json("error reply"));
    then = Capture(app, slot, {{"port", peer.port()}, {"path", "/two"}, {"settle_ms", 0}})
               .wait()
               .value_or(json("error reply"));
    spin_for(300ms);  // let the late answers arrive while the test still runs
  });
  EXPECT_EQ(console_late, (json{{"captured", false}, {"error", "读页面报错超时"}}));
  EXPECT_EQ(image_late, (json{{"captured", false}, {"error", "拍图超时"}}));
  ASSERT_EQ(then.value("captured", false), true) << then.dump();
  EXPECT_EQ(then["logs"], json::parse(R"(["log: two"])"));
  EXPECT_EQ(decode(then).centre, kBlue);
}

TEST(PreviewCapture, ThroughTheDispatcherWithoutARecorderLogsAreNull) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html(page("#00ff00", "console.log('unheard');")));
  // The origin has no recorder: the window is made without one, for good.
  auto host = std::make_shared<host::Host>("/nonexistent/runtime", "/nonexistent/bin");
  std::vector<rpc::RpcResult> results;
  run_shell([&](shell::App& app) {
    app.state().manage(std::make_shared<web::ConsoleScript>(peer.url("/__zorbu/console.js")));
    const rpc::Methods methods{previewshot::install_capture(app)};
    for (json params : {json{{"port", peer.port()}, {"settle_ms", 0}, {"width", 400}, {"height", 300}},
                        json{{"port", peer.port()}, {"path", "nope"}}, json{{"port", peer.port()}, {"settle_ms", 0}}})
      results.push_back(Capture([&, params] {
                          return rpc::dispatch_rpc("preview.capture", params, "/nonexistent", host, &methods);
                        }).wait());
  });
  ASSERT_EQ(results.size(), 3u);
  ASSERT_TRUE(results[0]) << results[0].error();
  EXPECT_EQ((*results[0])["captured"], true);
  EXPECT_EQ((*results[0])["logs"], nullptr);
  EXPECT_EQ((*results[0])["width"], 400);
  EXPECT_EQ(decode(*results[0]).centre, kGreen);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error(), "path must start with /: nope");
  ASSERT_TRUE(results[2]) << results[2].error();
  EXPECT_EQ((*results[2])["logs"], nullptr);
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 1u);
}

}  // namespace
