#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/http_peer.hpp"
#include "web_core.hpp"

namespace {
using namespace std::chrono_literals;
using peers::HttpPeer;
using peers::HttpResponse;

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
