#include "common/http.hpp"

#include <gtest/gtest.h>

#include "peers/http_peer.hpp"

namespace {
using namespace std::chrono_literals;
using common::HttpBody;
using common::HttpFailure;
using common::HttpOptions;
using common::HttpRequest;
using peers::HttpPeer;
using peers::HttpResponse;

TEST(Http, RedirectsAreFollowedOnlyWhenAllowed) {
  HttpPeer peer;
  peer.route("/old", HttpResponse::redirect(302, "/new"));
  peer.route("/new", HttpResponse::text("here"));

  auto kept = HttpRequest(peer.url("/old"), {}).perform();
  ASSERT_TRUE(kept) << kept.error().text;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->redirect_url, peer.url("/new"));
  EXPECT_TRUE(peer.requests_to("/new").empty());

  auto followed = HttpRequest(peer.url("/old"), {.max_redirects = 1}).perform();
  ASSERT_TRUE(followed) << followed.error().text;
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "here");
  EXPECT_EQ(followed->redirect_url, "");

  peer.route("/loop", HttpResponse::redirect(302, "/loop"));
  auto looped = HttpRequest(peer.url("/loop"), {.max_redirects = 3}).perform();
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().kind, HttpFailure::Kind::transfer);
}

TEST(Http, BodyModesAndCap) {
  HttpPeer peer;
  peer.route("/ten", HttpResponse::text("0123456789"));
  peer.route("/missing", [](const peers::HttpRequest&) {
    HttpResponse r = HttpResponse::text("no such page");
    r.status = 404;
    return r;
  });
  struct Case {
    const char* path;
    HttpOptions options;
    long status;
    const char* body;
  } cases[] = {
      {"/ten", {.max_body = 10}, 200, "0123456789"},
      {"/ten", {.body = HttpBody::discard}, 200, ""},
      {"/ten", {.body = HttpBody::refuse}, 200, ""},
      {"/missing", {}, 404, "no such page"},  // an error status is a reply
  };
  for (const auto& c : cases) {
    auto reply = HttpRequest(peer.url(c.path), c.options).perform();
    ASSERT_TRUE(reply) << c.path << ": " << reply.error().text;
    EXPECT_EQ(reply->status, c.status) << c.path;
    EXPECT_EQ(reply->body, c.body) << c.path;
  }
  auto over = HttpRequest(peer.url("/ten"), {.max_body = 9}).perform();
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, HttpFailure::Kind::too_large);
}

TEST(Http, SendsHeadersAgentAndForm) {
  HttpPeer peer;
  peer.route("/get", HttpResponse::status_only(204));
  peer.route("/post", HttpResponse::status_only(204));

  ASSERT_TRUE(HttpRequest(peer.url("/get"), {}).perform());
  HttpOptions shaped{.headers = {"Accept: application/json"}, .user_agent = "Tester/1"};
  ASSERT_TRUE(HttpRequest(peer.url("/get"), shaped).perform());
  auto gets = peer.requests_to("/get");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].method, "GET");
  EXPECT_EQ(gets[0].header("user-agent"), "");
  EXPECT_EQ(gets[1].header("accept"), "application/json");
  EXPECT_EQ(gets[1].header("user-agent"), "Tester/1");

  HttpRequest post(peer.url("/post"), {.headers = {"Expect:"}});
  post.add_form_part("plain", "1");
  post.add_form_part("file", std::string(4096, 'x'), "f.txt");
  ASSERT_TRUE(post.perform());
  auto posts = peer.requests_to("/post");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].header("expect"), "");
  auto parts = peers::form_parts(posts[0]);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].name, "plain");
  EXPECT_EQ(parts[0].body, "1");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "f.txt");
  EXPECT_EQ(parts[1].body.size(), 4096u);
}

TEST(Http, TransferFailuresCarryTheClientMessage) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(HttpPeer::closed_port()) + "/";
  HttpPeer silent;
  silent.route("/", HttpResponse::silent_response());
  struct Case {
    std::string url;
    HttpOptions options;
  } cases[] = {
      {closed, {}},
      {"file:///etc/hostname", {}},
      {"ftp://127.0.0.1:1/", {}},
      {silent.url("/"), {.timeout = 300ms}},
  };
  for (const auto& c : cases) {
    auto reply = HttpRequest(c.url, c.options).perform();
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().kind, HttpFailure::Kind::transfer) << c.url;
    EXPECT_FALSE(reply.error().text.empty()) << c.url;
  }
}

}  // namespace
