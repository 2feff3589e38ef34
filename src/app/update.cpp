#include "app/update.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/commands.hpp"
#include "common/http.hpp"
#include "common/identity.hpp"
#include "common/tasks.hpp"
#include "common/url.hpp"
#include "config/context.hpp"
#include "hub/status_hub.hpp"

// The update flow: the manifest check, the download, the page commands and
// the hourly watcher. The manifest, the signature, the package and the
// install each have a file of their own (update_*.cpp).

namespace update {
namespace {

std::string updater_user_agent() { return "ZorbuUpdater/" + std::string(identity::kVersion); }

bool is_loopback_host(const common::Url& url) {
  std::string host = url.host();
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 in the parser's dotted form.
  return host.starts_with("127.") && std::count(host.begin(), host.end(), '.') == 3 &&
         host.find_first_not_of("0123456789.") == std::string::npos;
}

std::expected<common::HttpReply, std::string> http_get(const std::string& url, const char* accept,
                                                       const HttpLimits& limits) {
  common::HttpOptions options{
      .connect_timeout = limits.connect_timeout,
      .stall_time = limits.stall_time,
      .max_body = limits.max_bytes,
      .headers = {std::string("Accept: ") + accept},
      .user_agent = updater_user_agent(),
  };
  // Redirects are followed here, one request at a time, so that each target
  // passes the same rules as the first URL.
  std::string current = url, from;
  for (int hop = 0;; ++hop) {
    if (auto allowed = check_url(current, from); !allowed) return std::unexpected(allowed.error());
    auto reply = common::HttpRequest(current, options).perform();
    if (!reply) {
      if (reply.error().kind == common::HttpFailure::Kind::too_large)
        return std::unexpected("the download is larger than " + std::to_string(limits.max_bytes) + " bytes");
      return std::unexpected(reply.error().text);
    }
    if (!reply->redirect_url.empty()) {
      if (hop == 10) return std::unexpected("Maximum (10) redirects followed");
      auto was = common::Url::parse(current);
      from = was ? was->scheme() : "";
      current = reply->redirect_url;
      continue;
    }
    return std::move(*reply);
  }
}

}  // namespace

// ---------------------------------------------------------------------------

Config default_config(const context::AppConfig& app) {
  Config c;
  c.pubkey = app.updater_pubkey();
  c.current_version = app.version;
  return c;
}

std::vector<std::string> target_keys() { return {"linux-" + identity::arch()}; }

std::expected<std::string, std::string> endpoint(const Config& config) {
  std::string text = config.origin;
  while (!text.empty() && text.back() == '/') text.pop_back();
  auto url = common::Url::parse(text + std::string(kManifestPath));
  if (!url) return std::unexpected(url.error());
  return url->href();
}

std::expected<void, std::string> check_url(std::string_view text, std::string_view from) {
  auto url = common::Url::parse(text);
  bool allowed = url && (url->scheme() == "https" ||
                         (url->scheme() == "http" && is_loopback_host(*url) && from != "https"));
  if (allowed) return {};
  if (url && url->scheme() == "http" && from == "https")
    return std::unexpected("refusing a redirect from https to http: " + std::string(text));
  return std::unexpected("the update URL must use https (http only on this computer): " +
                         std::string(text));
}

std::expected<std::optional<Release>, std::string> check(const Config& config) {
  auto url = endpoint(config);
  if (!url) return std::unexpected(url.error());
  auto reply = http_get(*url, "application/json", config.limits);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 204) return std::optional<Release>();
  if (reply->status < 200 || reply->status > 299)
    return std::unexpected("Could not fetch a valid release JSON from the remote");
  std::string current = config.current_version.empty() ? std::string(identity::kVersion)
                                                       : config.current_version;
  return parse_manifest(reply->body, current,
                        config.targets.empty() ? target_keys() : config.targets);
}

std::expected<ojson, std::string> update_check(const Config& config, const Emit& emit) {
  auto release = check(config);
  if (!release) return std::unexpected(release.error());
  ojson info = update_info(*release);
  if (emit) emit("desktop://update", json::parse(common::dump(info)));
  return info;
}

std::expected<void, std::string> update_install(const Config& config, const InstallTarget& target,
                                                const Relaunch& relaunch) {
  auto release = check(config);
  if (!release) return std::unexpected(release.error());
  if (!*release) return std::unexpected("已是最新版本");
  const Release& r = **release;
  auto download = http_get(r.url, "application/octet-stream", config.limits);
  if (!download) return std::unexpected(download.error());
  if (download->status < 200 || download->status > 299) {
    std::string status = std::to_string(download->status);
    if (auto reason = common::reason_phrase(download->status); !reason.empty())
      status += " " + std::string(reason);
    return std::unexpected("Download request failed with status: " + status);
  }
  if (auto v = verify_signature(download->body, r.signature, config.pubkey, r.version); !v)
    return std::unexpected(v.error());
  auto program = install_package(download->body, target.install_dir, target.program);
  if (!program) return std::unexpected(program.error());
  relaunch(*program);
  return std::unexpected("the updated program was installed but could not be started");
}

void add_update_commands(commands::Dispatcher& dispatcher, CommandDeps deps) {
  auto shared = std::make_shared<const CommandDeps>(std::move(deps));
  dispatcher.add({"update_check", commands::Kind::Async, [shared](const json&) -> commands::Reply {
                    auto info = update_check(shared->config, shared->emit);
                    if (!info) return std::unexpected(info.error());
                    return commands::reply(*info);
                  }});
  dispatcher.add({"update_install", commands::Kind::Async, [shared](const json&) -> commands::Reply {
                    auto done = update_install(shared->config, shared->target, shared->relaunch);
                    return std::unexpected(done ? std::string("the update was not installed")
                                                : done.error());
                  }});
}

// ---------------------------------------------------------------------------
// Watch task

namespace {

class WatcherImpl : public Watcher, public std::enable_shared_from_this<WatcherImpl> {
 public:
  WatcherImpl(boost::asio::io_context& io, WatchOptions options)
      : timer_(boost::asio::make_strand(io)), options_(std::move(options)) {}

  void start() { arm(options_.first_delay); }

  void stop() override {
    stopped_ = true;
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void arm(std::chrono::milliseconds delay) {
    if (stopped_) return;
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->stopped_) return;
      tasks::spawn_blocking([self] { self->run_check(); });
    });
  }

  void run_check() {
    if (stopped_) return;
    auto release = check(options_.config);
    if (!stopped_) {
      if (release) {
        if (options_.emit) {
          try {
            options_.emit("desktop://update", json::parse(common::dump(update_info(*release))));
          } catch (...) {
            // A failed emit is ignored; the next check announces again.
          }
        }
      } else if (options_.warn) {
        options_.warn(release.error());
      }
    }
    boost::asio::post(timer_.get_executor(),
                      [self = shared_from_this()] { self->arm(self->options_.interval); });
  }

  boost::asio::steady_timer timer_;  // on a strand: stop() and re-arming may race
  WatchOptions options_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io, WatchOptions options) {
  auto watcher = std::make_shared<WatcherImpl>(io, std::move(options));
  boost::asio::post(io, [watcher] { watcher->start(); });
  return watcher;
}

std::shared_ptr<Watcher> update_watch_task(boost::asio::io_context& io,
                                           std::shared_ptr<state::Hub> hub, Emit emit,
                                           Config config, std::chrono::milliseconds first_delay,
                                           std::chrono::milliseconds interval) {
  WatchOptions options;
  options.first_delay = first_delay;
  options.interval = interval;
  options.config = std::move(config);
  options.emit = std::move(emit);
  options.warn = [hub = std::move(hub)](const std::string& detail) {
    state::push_activity(*hub, "warn", "update_check", detail);
  };
  return update_watch_task(io, std::move(options));
}

}  // namespace update

