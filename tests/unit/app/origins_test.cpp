#include "app/origins.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/acl.hpp"
#include "peers/http_peer.hpp"

namespace {
using namespace std::chrono_literals;
using peers::HttpPeer;
using peers::HttpResponse;

// --- origins and the URLs made from them -----------------------------------------

TEST(Origins, ApiWebSocketBase) {
  struct Case {
    const char* api;
    const char* ws;
  } cases[] = {
      {"https://api.zorbu.ai", "wss://api.zorbu.ai/api/v1"},
      {"http://api.example.test:8080/old/path", "ws://api.example.test:8080/api/v1"},
      {"https://API.Zorbu.ai:443/", "wss://api.zorbu.ai/api/v1"},  // default port dropped
      {"http://127.0.0.1:9000", "ws://127.0.0.1:9000/api/v1"},
      {"https://api.zorbu.ai/x?q=1", "wss://api.zorbu.ai/api/v1?q=1"},  // a query stays
  };
  for (const auto& c : cases) EXPECT_EQ(web::api_ws_origin(web::api_origin(c.api)), c.ws) << c.api;
}

TEST(Origins, EntryAndScriptUrlsReplaceThePath) {
  auto web = web::web_origin("https://zorbu.ai/some/path?x=1");
  EXPECT_EQ(web::entry_url(true, web), "https://zorbu.ai/chat/code");
  EXPECT_EQ(web::entry_url(false, web), "index.html");
  EXPECT_EQ(web::console_script_url(web), "https://zorbu.ai/__zorbu/console.js");
  EXPECT_EQ(web::entry_url(true, web::web_origin("http://127.0.0.1:8080")), "http://127.0.0.1:8080/chat/code");
}

TEST(Origins, BuildSettingsParse) {
  // The build's own settings must be usable, or the program could not start.
  EXPECT_FALSE(web::web_origin().origin().empty());
  EXPECT_FALSE(web::api_ws_origin(web::api_origin()).empty());
}

TEST(OriginsDeathTest, UnparsableSettingsEndTheProgram) {
  EXPECT_EXIT(web::web_origin("zorbu.ai"), testing::ExitedWithCode(101), "ZORBU_WEB_ORIGIN 不是合法地址");
  EXPECT_EXIT(web::api_origin("http://"), testing::ExitedWithCode(101), "ZORBU_API_ORIGIN 不是合法地址");
  EXPECT_EXIT(web::api_ws_origin(web::api_origin("file:///tmp/x")), testing::ExitedWithCode(101),
              "地址可换成 ws");
}

TEST(Capability, GrantsThePlatformPageAllButRetry) {
  acl::Capability cap = web::add_remote_capability(web::web_origin("https://Zorbu.ai:443/app"));
  EXPECT_EQ(cap.identifier, "remote-web");
  EXPECT_EQ(cap.windows, std::vector<std::string>{"main"});
  EXPECT_EQ(cap.remote_urls, std::vector<std::string>{"https://zorbu.ai/*"});
  EXPECT_TRUE(cap.local);
  ASSERT_EQ(cap.permissions.size(), 26u);
  EXPECT_EQ(cap.permissions[0], "core:event:default");
  EXPECT_EQ(cap.permissions[7], "dialog:allow-open");
  EXPECT_EQ(cap.permissions[8], "allow-device-resume");
  EXPECT_EQ(cap.permissions[25], "allow-app-restart");
  for (const auto& p : cap.permissions) EXPECT_EQ(p.find("retry"), std::string::npos) << p;
  EXPECT_EQ(web::add_remote_capability(web::web_origin("http://127.0.0.1:8080")).remote_urls,
            std::vector<std::string>{"http://127.0.0.1:8080/*"});
}

TEST(Capability, ResolvesAgainstTheBuiltInTables) {
  auto tables = acl::builtin_tables();
  auto resolved = acl::resolve_capability(tables.manifests, web::add_remote_capability(web::web_origin()));
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->allowed.contains("preview_open"));
  EXPECT_TRUE(resolved->allowed.contains("plugin:event|listen"));
  EXPECT_FALSE(resolved->allowed.contains("retry_connect"));
}

// --- preview URLs ----------------------------------------------------------------------

TEST(PreviewUrl, OnlyPlainHttpOnThisComputer) {
  struct Case {
    const char* in;
    const char* accepted;  // normalised form, or null when refused
  } cases[] = {
      {"http://localhost:5173", "http://localhost:5173/"},
      {"http://LOCALHOST:5173", "http://localhost:5173/"},
      {"http://127.0.0.1:8080/app/x?y=1#z", "http://127.0.0.1:8080/app/x?y=1#z"},
      {"http://127.1:3000/", "http://127.0.0.1:3000/"},
      {"http://localhost", "http://localhost/"},
      {"https://localhost:5173/", nullptr},
      {"http://192.168.1.10:5173/", nullptr},
      {"http://[::1]:5173/", nullptr},
      {"http://localhost.evil.test/", nullptr},
      {"localhost:5173", nullptr},  // parses, with the scheme "localhost"
      {"ws://localhost:5173/", nullptr},
  };
  for (const auto& c : cases) {
    auto got = web::check_preview_url(c.in);
    if (c.accepted) {
      ASSERT_TRUE(got) << c.in << ": " << got.error();
      EXPECT_EQ(got->href(), c.accepted);
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error(), std::string("预览只开本机地址: ") + c.in);
    }
  }
}

TEST(PreviewUrl, UnparsableTextNamesTheParserError) {
  for (const char* in : {"http://", "not a url", ""}) {
    auto got = web::check_preview_url(in);
    ASSERT_FALSE(got) << in;
    EXPECT_TRUE(got.error().starts_with("预览地址不合法: ")) << got.error();
    EXPECT_GT(got.error().size(), std::string("预览地址不合法: ").size());
  }
}

// --- scripts of window "main" ---------------------------------------------------------

TEST(ConsoleWrapper, RunsOnlyInLocalFrames) {
  EXPECT_EQ(web::console_wrapper("record();"),
            "if (window !== window.top && (location.hostname === \"localhost\" || location.hostname === "
            "\"127.0.0.1\")) {\nrecord();\n}");
}

// --- origin probe -------------------------------------------------------------

TEST(Probe, StatusDecidesReachability) {
  struct Case {
    HttpResponse answer;
    bool reachable;
  } cases[] = {
      {HttpResponse::html("<p>ok</p>"), true},
      {HttpResponse::status_only(204), true},
      {HttpResponse::redirect(301, "/moved"), true},
      {HttpResponse::redirect(302, "http://127.0.0.1:1/"), true},
      {HttpResponse::status_only(304), true},
      {HttpResponse::status_only(399), true},
      {HttpResponse::status_only(404), false},
      {HttpResponse::status_only(500), false},
  };
  for (const auto& c : cases) {
    HttpPeer peer;
    peer.route("/", c.answer);
    peer.route("/moved", HttpResponse::html("moved here"));
    EXPECT_EQ(web::probe_origin(peer.url("/")), c.reachable) << c.answer.status;
    // Redirects count as reachable but are never followed.
    EXPECT_TRUE(peer.requests_to("/moved").empty()) << c.answer.status;
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(peer.requests()[0].method, "GET");
  }
}

TEST(Probe, ClosedPortIsUnreachable) {
  EXPECT_FALSE(web::probe_origin("http://127.0.0.1:" + std::to_string(HttpPeer::closed_port()) + "/"));
}

TEST(Probe, SilentOriginTimesOut) {
  HttpPeer peer;
  peer.route("/", HttpResponse::silent_response());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(web::probe_origin(peer.url("/"), 300ms));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s);
}

TEST(Probe, OtherSchemesAreRefused) {
  EXPECT_FALSE(web::probe_origin("file:///etc/hostname"));
  EXPECT_FALSE(web::probe_origin("ftp://127.0.0.1:" + std::to_string(HttpPeer::closed_port()) + "/"));
}

// --- console script cache ------------------------------------------------------

TEST(ConsoleScript, FirstSuccessIsCachedForGood) {
  HttpPeer peer;
  peer.route("/__zorbu/console.js", HttpResponse::js("window.__rec = 1;"));
  web::ConsoleScript script(peer.url("/__zorbu/console.js"));
  auto first = web::fetch_console_script(script);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(**first, "window.__rec = 1;");
  peer.route("/__zorbu/console.js", HttpResponse::js("changed"));
  auto second = web::fetch_console_script(script);
  ASSERT_TRUE(second);
  EXPECT_EQ(**second, "window.__rec = 1;");
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 1u);
}

TEST(ConsoleScript, FailuresAreReportedAndRetried) {
  HttpPeer peer;
  peer.route("/__zorbu/console.js", HttpResponse::status_only(404));
  web::ConsoleScript script(peer.url("/__zorbu/console.js"));
  auto failed = web::fetch_console_script(script);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "收报错的脚本取不到 (" + peer.url("/__zorbu/console.js") + "): HTTP status 404");
  peer.route("/__zorbu/console.js", HttpResponse::js("ok();"));
  auto retried = web::fetch_console_script(script);
  ASSERT_TRUE(retried) << retried.error();
  EXPECT_EQ(**retried, "ok();");
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 2u);
}

TEST(ConsoleScript, FollowsRedirects) {
  HttpPeer peer;
  peer.route("/__zorbu/console.js", HttpResponse::redirect(302, "/static/console.js"));
  peer.route("/static/console.js", HttpResponse::js("moved();"));
  web::ConsoleScript script(peer.url("/__zorbu/console.js"));
  auto got = web::fetch_console_script(script);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(**got, "moved();");
}

TEST(ConsoleScript, TransportFailureNamesUrlAndCause) {
  std::string url = "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port()) + "/__zorbu/console.js";
  web::ConsoleScript script(url);
  auto failed = web::fetch_console_script(script);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("收报错的脚本取不到 (" + url + "): ")) << failed.error();
  EXPECT_GT(failed.error().size(), ("收报错的脚本取不到 (" + url + "): ").size());
}

TEST(ConsoleScript, ConcurrentCallersShareOneFetch) {
  HttpPeer peer;
  HttpResponse slow = HttpResponse::js("once();");
  slow.delay = 200ms;
  peer.route("/__zorbu/console.js", slow);
  web::ConsoleScript script(peer.url("/__zorbu/console.js"));
  std::thread other([&] { EXPECT_TRUE(web::fetch_console_script(script)); });
  EXPECT_TRUE(web::fetch_console_script(script));
  other.join();
  EXPECT_EQ(peer.requests_to("/__zorbu/console.js").size(), 1u);
}

}  // namespace
