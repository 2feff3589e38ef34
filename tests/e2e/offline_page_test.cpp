// The offline page in a real web view: served from the embedded table with
// the policy header the app scheme sends, talking to a stand-in bridge whose
// answers the test controls.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "config/context.hpp"
#include "peers/support.hpp"

namespace {

constexpr auto kWatchdog = std::chrono::seconds(40);  // hang detector; busy CI machines start web views slowly

// The bridge the page finds: each call waits for the test to answer it.
constexpr const char* kBridge = R"JS(
window.__calls = [];
window.__ZORBU_INTERNALS__ = {
  invoke(command, args) {
    window.__calls.push({command, args});
    return new Promise((resolve, reject) => { window.__answer = resolve; window.__fail = reject; });
  }
};
)JS";

const assets::EmbeddedAssets& table() {
  static const assets::EmbeddedAssets t = assets::EmbeddedAssets::builtin();
  return t;
}

std::string policy_for(const std::string& path) {
  static const auto ctx = context::build_on_context_thread(assets::EmbeddedAssets::builtin());
  return context::page_csp(ctx->app_config, *ctx->assets, path);
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto asset = table().get(path);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, asset->bytes.size());
  webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", policy_for(path).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

WebKitWebContext* web_context() {
  static WebKitWebContext* context = [] {
    WebKitWebContext* c = webkit_web_context_new();
    // The module script and style sheet load from the scheme with no security-manager registration.
    webkit_web_context_register_uri_scheme(c, "zorbu", serve, nullptr, nullptr);
    return c;
  }();
  return context;
}

// Runs the main loop until `done()`; pending events go first, then a pause.
bool spin_until(const std::function<bool()>& done) {
  return testing_support::eventually(
      [&] {
        for (int i = 0; i < 100 && !done(); ++i)
          if (!g_main_context_iteration(nullptr, FALSE)) break;
        return done();
      },
      kWatchdog, std::chrono::milliseconds(2));
}

class Page {
 public:
  explicit Page(bool with_bridge = true) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (with_bridge) {
      WebKitUserScript* script = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context(), "user-content-manager",
                                         content, nullptr));
    window_ = gtk_offscreen_window_new();
    gtk_widget_set_size_request(GTK_WIDGET(view_), 960, 640);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       if (e == WEBKIT_LOAD_FINISHED) static_cast<Page*>(self)->loaded_ = true;
                     }), this);
    webkit_web_view_load_uri(view_, "zorbu://localhost/index.html");
    EXPECT_TRUE(spin_until([&] { return loaded_; })) << "page never finished loading";
    // Module scripts run after parsing; wait until the listener is in place.
    EXPECT_TRUE(spin_until([&] { return eval("document.readyState") == "\"complete\""; }));
  }
  ~Page() { gtk_widget_destroy(window_); }

  // Value of a JavaScript expression, as JSON text.
  std::string eval(const std::string& expression) {
    std::string script = "JSON.stringify((() => { return " + expression + "; })()) ?? 'undefined'";
    struct Slot { bool done = false; std::string text; } slot;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* s = static_cast<Slot*>(data);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            s->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            s->text = std::string("error: ") + error->message;
            g_error_free(error);
          }
          s->done = true;
        },
        &slot);
    EXPECT_TRUE(spin_until([&] { return slot.done; })) << expression;
    return slot.text;
  }
  json value(const std::string& expression) { return json::parse(eval(expression), nullptr, false); }
  bool wait_for(const std::string& condition) { return spin_until([&] { return eval(condition) == "true"; }); }

 private:
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  bool loaded_ = false;
};

class OfflinePage : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

const std::regex kAttemptText("^上次尝试 \\d{2}:\\d{2}:\\d{2}$");

TEST_F(OfflinePage, StructureAndStylesUnderThePolicy) {
  Page page;
  json facts = page.value(R"({
      lang: document.documentElement.lang,
      title: document.title,
      h1: document.querySelector("main.offline h1").textContent,
      button: document.getElementById("retry").textContent,
      type: document.getElementById("retry").type,
      lastHidden: document.getElementById("last").hidden,
      lastText: document.getElementById("last").textContent,
      drag: document.querySelector("main").getAttribute("data-zorbu-drag-region"),
      svg: document.querySelector("main > svg.icon").getAttribute("viewBox"),
      radius: getComputedStyle(document.getElementById("retry")).borderRadius,
      gap: getComputedStyle(document.querySelector("main")).rowGap,
      width: getComputedStyle(document.querySelector("svg.icon")).width,
      select: getComputedStyle(document.querySelector("main")).webkitUserSelect,
  })");
  EXPECT_EQ(facts["lang"], "zh-CN");
  EXPECT_EQ(facts["title"], "AI佐尔布");
  EXPECT_EQ(facts["h1"], "无法连接到云端");
  EXPECT_EQ(facts["button"], "重试");
  EXPECT_EQ(facts["type"], "button");
  EXPECT_EQ(facts["lastHidden"], true);
  EXPECT_EQ(facts["lastText"], "");
  EXPECT_EQ(facts["drag"], "");
  EXPECT_EQ(facts["svg"], "0 0 24 24");
  EXPECT_EQ(facts["radius"], "8px");  // the style sheet loaded
  EXPECT_EQ(facts["gap"], "16px");
  EXPECT_EQ(facts["width"], "40px");
  EXPECT_EQ(facts["select"], "none");

  // The policy lets the page's own script run and nothing inline.
  page.eval(R"((() => { const s = document.createElement("script");
                 s.textContent = "window.__inline = true"; document.body.append(s); })())");
  EXPECT_EQ(page.eval("window.__inline === undefined"), "true");
}

TEST_F(OfflinePage, RetryShowsTheTimeOfEachFailedAttempt) {
  Page page;
  page.eval(R"(document.getElementById("retry").click())");
  EXPECT_EQ(page.eval(R"(document.getElementById("retry").disabled)"), "true");
  EXPECT_EQ(page.value("window.__calls"), json::parse(R"([{"command":"retry_connect","args":{}}])"));

  // A click while the attempt runs does nothing.
  page.eval(R"(document.getElementById("retry").click())");
  EXPECT_EQ(page.eval("window.__calls.length"), "1");

  page.eval("window.__answer(false)");
  ASSERT_TRUE(page.wait_for(R"(!document.getElementById("retry").disabled)"));
  EXPECT_EQ(page.eval(R"(document.getElementById("last").hidden)"), "false");
  std::string shown = page.value(R"(document.getElementById("last").textContent)");
  EXPECT_TRUE(std::regex_match(shown, kAttemptText)) << shown;

  // A refused call counts as false and replaces the time.
  page.eval(R"(document.getElementById("last").textContent = "earlier")");
  page.eval(R"(document.getElementById("retry").click())");
  page.eval(R"(window.__fail(new Error("Command retry_connect not allowed by ACL")))");
  ASSERT_TRUE(page.wait_for(R"(!document.getElementById("retry").disabled)"));
  shown = page.value(R"(document.getElementById("last").textContent)");
  EXPECT_TRUE(std::regex_match(shown, kAttemptText)) << shown;

  // A true answer shows nothing new.
  page.eval(R"(document.getElementById("last").textContent = "kept")");
  page.eval(R"(document.getElementById("retry").click())");
  page.eval("window.__answer(true)");
  ASSERT_TRUE(page.wait_for(R"(!document.getElementById("retry").disabled)"));
  EXPECT_EQ(page.value(R"(document.getElementById("last").textContent)"), "kept");
  EXPECT_EQ(page.eval("window.__calls.length"), "3");
}

TEST_F(OfflinePage, WithoutABridgeAnAttemptCountsAsFailed) {
  Page page(/*with_bridge=*/false);
  page.eval(R"(document.getElementById("retry").click())");
  ASSERT_TRUE(page.wait_for(R"(!document.getElementById("last").hidden)"));
  std::string shown = page.value(R"(document.getElementById("last").textContent)");
  EXPECT_TRUE(std::regex_match(shown, kAttemptText)) << shown;
  EXPECT_EQ(page.eval(R"(document.getElementById("retry").disabled)"), "false");
}

TEST_F(OfflinePage, DarkSchemeKeepsTheButtonText) {
  const char* probe = R"JS({
      dark: matchMedia("(prefers-color-scheme: dark)").matches,
      background: getComputedStyle(document.body).backgroundColor,
      text: getComputedStyle(document.body).color,
      muted: getComputedStyle(document.querySelector("svg.icon")).color,
      button: getComputedStyle(document.getElementById("retry")).backgroundColor,
      buttonText: getComputedStyle(document.getElementById("retry")).color,
  })JS";
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  json light = Page().value(probe);
  g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  json dark = Page().value(probe);
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);

  ASSERT_EQ(light["dark"], false);
  ASSERT_EQ(dark["dark"], true) << "the web view did not follow the dark theme setting";
  for (const char* key : {"background", "text", "muted", "button"})
    EXPECT_NE(light[key], dark[key]) << key;
  EXPECT_EQ(light["buttonText"], dark["buttonText"]);
}

}  // namespace
