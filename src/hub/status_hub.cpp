#include "hub/status_hub.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include "common/on_pool.hpp"
#include "common/params.hpp"
#include "common/path_components.hpp"
#include "common/paths.hpp"
#include "common/tasks.hpp"
#include "common/text.hpp"

namespace state {

namespace {

std::string path_text(const std::filesystem::path& p) { return paths::to_forward_slashes(p); }

std::string home_text() { return paths::to_forward_slashes(paths::home_dir()); }

bool is_busy_method(std::string_view method) {
  return method == "run" || method == "exec" || method == "job.run";
}

void emit(const Emitter& emitter, std::string_view event, const json& payload) {
  if (!emitter) return;
  try {
    emitter(std::string(event), payload);
  } catch (...) {
    // A failed send changes nothing: the state or the entry stays.
  }
}

}  // namespace

// ---- JSON forms ------------------------------------------------------------

namespace {

// The one serialisation of each status struct: `json` sorts the keys,
// `ojson` keeps them in the order written here, which is the declared one.
template <class J>
J form(const DeviceFacts& d) {
  return J{{"name", d.name}, {"os", d.os}, {"chip", d.chip}, {"memory", d.memory}, {"disk_free", d.disk_free}};
}

template <class J>
J form(const WorkspaceEntry& w) {
  return J{{"subdir", w.subdir}, {"size", w.size}, {"state", w.state}};
}

template <class J>
J form(const DesktopState& s) {
  J list = J::array();
  for (const auto& w : s.workspaces) list.push_back(form<J>(w));
  return J{{"status", s.status},
           {"device", form<J>(s.device)},
           {"home", s.home},
           {"workspace_root", s.workspace_root},
           {"jobs_running", s.jobs_running},
           {"workspaces", std::move(list)}};
}

}  // namespace

json to_json(const DesktopState& s) { return form<json>(s); }
ojson to_record(const DesktopState& s) { return form<ojson>(s); }

json to_json(const ActivityEntry& e) {
  return json{{"seq", e.seq}, {"level", e.level}, {"time", e.time}, {"method", e.method},
              {"detail", e.detail}};
}

json to_json(const std::vector<ActivityEntry>& entries) {
  json list = json::array();
  for (const auto& e : entries) list.push_back(to_json(e));
  return list;
}

// ---- Hub -------------------------------------------------------------------

Hub::Hub(Emitter emitter, DeviceFacts device, std::filesystem::path workspace_root)
    : emitter_(std::move(emitter)) {
  state_.device = std::move(device);
  state_.workspace_root = std::move(workspace_root);
}

std::shared_ptr<Hub> make_hub(Emitter emitter, DeviceFacts device,
                              std::filesystem::path workspace_root) {
  return std::make_shared<Hub>(std::move(emitter), std::move(device), std::move(workspace_root));
}

struct HubAccess {
  // Caller holds the state lock.
  static DesktopState status_snapshot(const HubState& s) {
    DesktopState d;
    if (s.standby) d.status = "replaced";
    else if (s.session) d.status = s.busy > 0 ? "busy" : "idle";
    else d.status = "offline";
    d.device = s.device;
    d.home = home_text();
    d.workspace_root = path_text(s.workspace_root);
    d.jobs_running = s.jobs_running;
    d.workspaces = s.workspaces;
    return d;
  }

  // The change protocol: before, change, after under one lock; the event
  // after the lock is gone.
  template <class F>
  static auto change(Hub& hub, F&& apply) {
    std::unique_lock lock(hub.state_mu_);
    DesktopState before = status_snapshot(hub.state_);
    auto result = std::forward<F>(apply)(hub.state_);
    DesktopState after = status_snapshot(hub.state_);
    lock.unlock();
    if (!(before == after)) {
      json payload;
      try {
        payload = to_json(after);
      } catch (...) {
        payload = nullptr;
      }
      emit(hub.emitter_, kStateEvent, payload);
    }
    return result;
  }

  template <class F>
  static auto read(Hub& hub, F&& f) {
    std::lock_guard lock(hub.state_mu_);
    return std::forward<F>(f)(std::as_const(hub.state_));
  }

  static void push(Hub& hub, std::string_view level, std::string_view method,
                   std::string detail) {
    ActivityEntry entry;
    {
      std::lock_guard lock(hub.activity_mu_);
      entry.seq = hub.next_seq_++;
      entry.level = level;
      entry.time = activity_time();
      entry.method = method;
      entry.detail = std::move(detail);
      if (hub.ring_.size() >= kActivityCapacity) hub.ring_.pop_front();
      hub.ring_.push_back(entry);
    }
    emit(hub.emitter_, kActivityEvent, to_json(entry));
  }

  static std::vector<ActivityEntry> ring(Hub& hub) {
    std::lock_guard lock(hub.activity_mu_);
    return {hub.ring_.begin(), hub.ring_.end()};
  }
};

// ---- status ----------------------------------------------------------------

uint64_t set_connected(Hub& hub) {
  return HubAccess::change(hub, [](HubState& s) {
    s.session = s.next_session++;
    // Busy counts calls of the current session only; marks taken before
    // this connection can never be ended against it.
    s.busy = 0;
    return *s.session;
  });
}

void set_disconnected(Hub& hub, uint64_t session) {
  HubAccess::change(hub, [session](HubState& s) {
    if (s.session == session) {
      s.session.reset();
      s.busy = 0;
    }
    return 0;
  });
}

void set_standby(Hub& hub, bool standby) {
  HubAccess::change(hub, [standby](HubState& s) {
    s.standby = standby;
    return 0;
  });
}

void clear_standby(Hub& hub) {
  bool set = HubAccess::read(hub, [](const HubState& s) { return s.standby; });
  if (set) set_standby(hub, false);
}

BusyMark busy_begin(Hub& hub, std::string_view method) {
  if (!is_busy_method(method)) return {};
  return HubAccess::change(hub, [](HubState& s) {
    s.busy += 1;
    return BusyMark{.counted = true, .session = s.session};
  });
}

void busy_end(Hub& hub, const BusyMark& mark) {
  if (!mark.counted) return;
  HubAccess::change(hub, [&mark](HubState& s) {
    if (s.session == mark.session && s.busy > 0) s.busy -= 1;
    return 0;
  });
}

void set_jobs_running(Hub& hub, uint64_t count) {
  HubAccess::change(hub, [count](HubState& s) {
    s.jobs_running = count;
    return 0;
  });
}

void set_workspace_root(Hub& hub, std::filesystem::path root) {
  HubAccess::change(hub, [&root](HubState& s) {
    s.workspace_root = std::move(root);
    return 0;
  });
}

std::filesystem::path workspace_root(Hub& hub) {
  return HubAccess::read(hub, [](const HubState& s) { return s.workspace_root; });
}

DesktopState snapshot(Hub& hub) {
  return HubAccess::read(hub, [](const HubState& s) { return HubAccess::status_snapshot(s); });
}

void apply_refresh(Hub& hub, const std::filesystem::path& computed_for, DeviceFacts device,
                   std::vector<WorkspaceEntry> workspaces) {
  HubAccess::change(hub, [&](HubState& s) {
    if (s.workspace_root != computed_for) return 0;
    s.device = std::move(device);
    s.workspaces = std::move(workspaces);
    return 0;
  });
}

std::vector<WorkspaceEntry> list_workspaces(const std::filesystem::path& root,
                                            const WorkspaceEntryFn& entry_fn) {
  std::vector<WorkspaceEntry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (auto entry = entry_fn(*it)) out.push_back(std::move(*entry));
  }
  // std::string compares bytes as unsigned char via char_traits<char>::compare
  // (memcmp), so UTF-8 sorts by code point and a prefix sorts first.
  std::stable_sort(out.begin(), out.end(),
                   [](const WorkspaceEntry& a, const WorkspaceEntry& b) { return a.subdir < b.subdir; });
  return out;
}

namespace {

struct Refreshed {
  std::filesystem::path root;
  DeviceFacts device;
  std::vector<WorkspaceEntry> workspaces;
};

Refreshed compute_refresh(Hub& hub, const DeviceFactsFn& facts, const WorkspaceEntryFn& entry_fn) {
  std::filesystem::path root = workspace_root(hub);
  DeviceFacts device = facts(root);
  auto workspaces = list_workspaces(root, entry_fn);
  return {std::move(root), std::move(device), std::move(workspaces)};
}

}  // namespace

void refresh(Hub& hub, const DeviceFactsFn& facts, const WorkspaceEntryFn& entry_fn) {
  Refreshed r = compute_refresh(hub, facts, entry_fn);
  apply_refresh(hub, r.root, std::move(r.device), std::move(r.workspaces));
}

// ---- status ticker -----------------------------------------------------------

namespace {

namespace asio = boost::asio;

class TickLoop : public Ticker, public std::enable_shared_from_this<TickLoop> {
 public:
  TickLoop(asio::io_context& io, std::shared_ptr<Hub> hub, std::function<uint64_t()> count_running,
           DeviceFactsFn facts, WorkspaceEntryFn entry_fn, TickerOptions options)
      : strand_(asio::make_strand(io)),
        timer_(strand_),
        hub_(std::move(hub)),
        count_running_(std::move(count_running)),
        facts_(std::move(facts)),
        entry_fn_(std::move(entry_fn)),
        options_(options) {}

  void start() {
    asio::co_spawn(strand_, run(shared_from_this()), asio::detached);
  }

  void stop() override {
    {
      std::lock_guard lock(calls_mu_);
      stopped_ = true;
    }
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  // `self` keeps the loop alive for as long as the coroutine runs.
  static asio::awaitable<void> run(std::shared_ptr<TickLoop> self) { return self->loop(self); }

  asio::awaitable<void> loop(std::shared_ptr<TickLoop> self) {
    using Clock = std::chrono::steady_clock;
    auto next_jobs = Clock::now();
    auto next_refresh = next_jobs;
    std::minstd_rand coin(std::random_device{}());
    while (!stopped_) {
      auto now = Clock::now();
      bool jobs_due = next_jobs <= now;
      bool refresh_due = next_refresh <= now;
      if (!jobs_due && !refresh_due) {
        timer_.expires_at(std::min(next_jobs, next_refresh));
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        continue;
      }
      if (refresh_due && (!jobs_due || coin() % 2 == 0)) {
        next_refresh += options_.refresh_period;
        // A named function: g++ 12 destroys temporaries of a co_await
        // expression twice.
        std::function<void()> work = [self] {
          try {
            self->refresh();
          } catch (...) {
            // The ticker goes on with the previous facts and list.
          }
        };
        co_await tasks::on_blocking_pool(std::move(work));
      } else {
        next_jobs += options_.jobs_period;
        jobs_tick();
      }
    }
  }

  void jobs_tick() {
    try {
      uint64_t running = count_running_();
      std::lock_guard lock(calls_mu_);
      if (!stopped_) set_jobs_running(*hub_, running);
    } catch (...) {
    }
  }

  // The facts and the list are computed unlocked (a size walk can take
  // long); only their application waits for a stop in progress.
  void refresh() {
    Refreshed r = compute_refresh(*hub_, facts_, entry_fn_);
    std::lock_guard lock(calls_mu_);
    if (stopped_) return;
    apply_refresh(*hub_, r.root, std::move(r.device), std::move(r.workspaces));
  }

  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<Hub> hub_;
  std::function<uint64_t()> count_running_;
  DeviceFactsFn facts_;
  WorkspaceEntryFn entry_fn_;
  TickerOptions options_;
  // Held around every call into the hub: once stop() returns, the ticker
  // emits nothing more (the hub's emitter may go away with the application).
  std::mutex calls_mu_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::shared_ptr<Ticker> hub_tick_task(std::shared_ptr<Hub> hub, std::function<uint64_t()> count_running,
                                      DeviceFactsFn facts, WorkspaceEntryFn entry_fn, TickerOptions options) {
  auto loop = std::make_shared<TickLoop>(tasks::io(), std::move(hub), std::move(count_running),
                                         std::move(facts), std::move(entry_fn), options);
  loop->start();
  return loop;
}

// ---- activity --------------------------------------------------------------

namespace {

// Decodes one code point at `i`; an ill-formed byte counts as one U+FFFD.
char32_t decode(std::string_view s, size_t& i, size_t& len) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  len = 1;
  char32_t cp = 0xFFFD;
  if (c < 0x80) {
    cp = c;
  } else if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) {
    cp = ((c & 0x1F) << 6) | (b(i + 1) & 0x3F);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    char32_t v = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (v >= 0x800 && (v < 0xD800 || v > 0xDFFF)) cp = v, len = 3;
  } else if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    char32_t v = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
                 (b(i + 3) & 0x3F);
    if (v >= 0x10000 && v <= 0x10FFFF) cp = v, len = 4;
  }
  i += len;
  return cp;
}

// Unicode White_Space.
bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string normalize_detail(std::span<const std::string_view> parts) {
  static constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t count = 0;         // code points in `out`
  size_t cut_at = 0;        // byte length of `out` at kDetailLimit - 1 code points
  bool pending_blank = false;
  auto append = [&](std::string_view bytes) -> bool {
    if (count == kDetailLimit) {
      out.resize(cut_at);
      out += kEllipsis;
      return false;
    }
    out += bytes;
    if (++count == kDetailLimit - 1) cut_at = out.size();
    return true;
  };
  for (size_t p = 0; p < parts.size(); ++p) {
    if (p > 0) pending_blank = true;
    std::string_view s = parts[p];
    size_t i = 0;
    while (i < s.size()) {
      size_t at = i, len = 0;
      char32_t c = decode(s, i, len);
      if (is_white(c)) {
        pending_blank = true;
        continue;
      }
      if (pending_blank && !out.empty() && !append(" ")) return out;
      pending_blank = false;
      if (!append(c == 0xFFFD && len == 1 ? kReplacement : s.substr(at, len))) return out;
    }
  }
  return out;
}

std::string normalize_detail(std::string_view detail) {
  return normalize_detail(std::span<const std::string_view>(&detail, 1));
}

void push_activity(Hub& hub, std::string_view level, std::string_view method,
                   std::string_view detail) {
  HubAccess::push(hub, level, method, normalize_detail(detail));
}

namespace {

// The part of `path` under `root` with '/' separators, or nothing when the
// path is not under the root (or no root is set).
std::optional<std::string> relative_to_root(std::string_view path, const std::string& root) {
  const auto p = common::path_components(path), r = common::path_components(root);
  if ((!r.absolute && r.parts.empty()) || !common::starts_with_components(p, r)) return std::nullopt;
  return common::join_components(p, r.parts.size());
}

}  // namespace

void log_rpc_call(Hub& hub, std::string_view method, const json& params) {
  std::string detail;
  if (params.is_object()) {
    auto argv = params.find("argv");
    if (argv != params.end() && argv->is_array()) {
      std::vector<std::string_view> texts;
      for (const auto& arg : *argv) {
        if (arg.is_string()) texts.push_back(arg.get_ref<const std::string&>());
      }
      detail = normalize_detail(texts);
    } else if (const auto* command = common::text_member(params, "command")) {
      detail = normalize_detail(*command);
    } else if (const auto* path = common::text_member(params, "path") ? common::text_member(params, "path")
                                                           : common::text_member(params, "abs_path")) {
      std::string root = HubAccess::read(
          hub, [](const HubState& s) { return path_text(s.workspace_root); });
      auto rel = relative_to_root(*path, root);
      detail = normalize_detail(rel ? *rel : *path);
    } else if (const auto* target = common::text_member(params, "target")) {
      detail = normalize_detail(*target);
    }
  }
  HubAccess::push(hub, "info", method, std::move(detail));
}

std::vector<ActivityEntry> activity_list(Hub& hub) { return HubAccess::ring(hub); }

std::string activity_time() { return common::local_hms(std::chrono::system_clock::now()); }

}  // namespace state
