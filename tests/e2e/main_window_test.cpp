// The scripts and new-window rule of window "main" in a real web view.
#include "e2e/shell_harness.hpp"
#include "peers/http_peer.hpp"
#include "shell/main_windows.hpp"

namespace {
using namespace e2e;
using peers::HttpPeer;
using peers::HttpResponse;

// Right clicks are synthetic contextmenu events; the web view shows its menu
// only when nothing prevented the event's default.
const char* kMenuPage = R"HTML(<!doctype html><body>
<p id="plain">plain text</p>
<input id="text"><input id="search" type="search"><input id="password" type="password">
<input id="box" type="checkbox"><textarea id="area"></textarea>
<div id="editable" contenteditable="true">edit me</div>
<div id="own">own menu</div>
<script>
document.getElementById('own').addEventListener('contextmenu', (e) => { e.preventDefault(); window.__ownMenu = true; });
window.__menu = (id, select) => {
  const el = document.getElementById(id);
  getSelection().removeAllRanges();
  if (select) { const r = document.createRange(); r.selectNodeContents(el); getSelection().addRange(r); }
  const ev = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 });
  el.dispatchEvent(ev);
  return ev.defaultPrevented ? 'none' : 'menu';
};
</script></body>)HTML";

TEST(MainWindow, ContextMenuOnlyWhereItHelps) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html(kMenuPage));
  json seen;
  run_shell([&](shell::App& app) {
    auto w = app.create_window({.label = "main", .url = peer.url("/"),
                                .init_scripts = {{std::string(web::kContextMenuScript), shell::InitScript::Frames::Top}}});
    ASSERT_TRUE(w);
    ASSERT_FALSE(wait_js(**w, "typeof window.__menu === 'function' || null").empty());
    seen = json::parse(wait_js(**w, R"([
      __menu('plain'), __menu('plain', true), __menu('text'), __menu('search'), __menu('password'),
      __menu('box'), __menu('area'), __menu('editable'), __menu('own'), window.__ownMenu === true])"));
  });
  EXPECT_EQ(seen, json::parse(R"(["none","menu","menu","menu","menu","none","menu","menu","none",true])"));
}

TEST(MainWindow, NewWindowRequestsNeverOpenAWindow) {
  HttpPeer peer;
  peer.route("/", HttpResponse::html(
      "<!doctype html><body><a id='out' href='https://example.test/docs' target='_blank'>docs</a>"
      "<a id='mail' href='mailto:someone@example.test' target='_blank'>mail</a></body>"));
  std::vector<std::string> asked;
  int windows_after = -1;
  run_shell([&](shell::App& app) {
    auto w = app.create_window({.label = "main", .url = peer.url("/"),
                                .on_new_window = [&](const std::string& url) { asked.push_back(url); }});
    ASSERT_TRUE(w);
    ASSERT_FALSE(wait_js(**w, "!!document.getElementById('out') || null").empty());
    // Scripted window.open without a user gesture is stopped by the popup rule before any of this.
    (*w)->evaluate("document.getElementById('out').click(); document.getElementById('mail').click(); "
                   "window.__opened = window.open('https://example.test/popup'); true");
    spin_until([&] { return asked.size() >= 2; }, 20s);
    // window.open asks for its view before the script goes on, so a round
    // trip to the page and then the main loop's queue cover any window it made.
    EXPECT_FALSE(wait_js(**w, "typeof window.__opened").empty());
    EXPECT_TRUE(e2e::drain_main_loop());
    windows_after = 0;
    for (const char* label : {"main", "preview"}) windows_after += app.window(label) ? 1 : 0;
  });
  EXPECT_EQ(asked, (std::vector<std::string>{"https://example.test/docs", "mailto:someone@example.test"}));
  EXPECT_EQ(windows_after, 1);
}

}  // namespace
