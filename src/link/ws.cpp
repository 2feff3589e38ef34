#include "link/ws.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>

#include "common/on_pool.hpp"
#include "common/tasks.hpp"
#include "jobs/host.hpp"
#include "link/websocket_client.hpp"

namespace ws {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The outgoing queue of one session: many senders, one writer. Once closed
// (session over, or the writer failed) every push is dropped.
class Outbox : public std::enable_shared_from_this<Outbox> {
 public:
  explicit Outbox(asio::any_io_executor ex) : ex_(ex) {}

  bool push(std::string message) {
    std::unique_lock lock(mu_);
    if (closed_) return false;
    queue_.push_back(std::move(message));
    wake(lock);
    return true;
  }

  void close() {
    std::unique_lock lock(mu_);
    closed_ = true;
    queue_.clear();
    wake(lock);
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // On the session's strand: the next message, or none once closed.
  awaitable<std::optional<std::string>> pop() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
        if (!queue_.empty()) {
          std::string message = std::move(queue_.front());
          queue_.pop_front();
          co_return message;
        }
      }
      co_await until_woken();
    }
  }

 private:
  // Parks the writer unless there is something to do by now: the look and
  // the parking happen under the lock that push() and close() take, so no
  // wake-up is lost.
  awaitable<void> until_woken() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (closed_ || !queue_.empty()) {
            lock.unlock();
            asio::post(ex_, std::move(handler));
            return;
          }
          waiter_ = std::move(handler);
        },
        asio::use_awaitable);
  }

  // Resumes a parked writer on the session's strand. Deferred: from a
  // thread of the run time (the link's own, or one running a quick call)
  // it follows on that same thread instead of waking another.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto waiter = std::move(waiter_);
    waiter_ = nullptr;
    lock.unlock();
    if (waiter) asio::defer(ex_, std::move(waiter));
  }

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::deque<std::string> queue_;
  std::move_only_function<void()> waiter_;
  bool closed_ = false;
};

// A timer that a session can stop from its own strand.
struct Ticker {
  explicit Ticker(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};

std::atomic<uint64_t> next_task_number{1};

// A quick call runs on an I/O thread beside the link's, one at a time: no
// hand-off to another thread and back. Should a file system hang, it holds
// that one thread, and later calls go to the blocking pool meanwhile.
std::atomic<bool> quick_lane_busy{false};

void record(state::Hub& hub, std::string_view level, std::string_view method, std::string_view detail) {
  state::push_activity(hub, level, method, detail);
}

awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(use_tuple);
}

// The writer task: the only one that writes to the connection.
awaitable<void> write_outgoing(std::shared_ptr<Connection> connection, std::shared_ptr<Outbox> outbox,
                               std::shared_ptr<state::Hub> hub) {
  for (;;) {
    auto message = co_await outbox->pop();
    if (!message) co_return;
    auto failure = co_await connection->write(*message, false);
    if (failure) {
      // A write cut short by the end of the session is no send failure.
      if (!outbox->closed()) record(*hub, "error", "send_error", *failure);
      outbox->close();
      co_return;
    }
  }
}

awaitable<void> heartbeat(std::chrono::milliseconds period, std::shared_ptr<Outbox> outbox,
                          std::shared_ptr<Ticker> ticker) {
  auto next = Clock::now() + period;
  for (;;) {
    ticker->timer.expires_at(next);
    co_await ticker->timer.async_wait(use_tuple);
    if (ticker->stopped) co_return;
    if (!outbox->push(R"({"t":"ping"})")) co_return;
    next += period;
  }
}

// One request task per "rpc" message. Runs to its end even when the session
// ends first; the reply is then dropped by the closed queue.
void handle_request(std::string method, const std::filesystem::path& workspace_root, json message,
                    const LinkParams& params, std::shared_ptr<Outbox> outbox, state::BusyMark mark) {
  json id = message.contains("id") ? std::move(message["id"]) : json(nullptr);
  json call_params = message.contains("params") ? std::move(message["params"]) : json(nullptr);
  auto hub = params.hub;
  auto finish = [hub, outbox, mark, method, id](rpc::RpcResult outcome) {
    state::busy_end(*hub, mark);
    if (!outcome) record(*hub, "error", method, outcome.error());
    outbox->push(reply_text(id, std::move(outcome)));
  };

  const rpc::Method* row = rpc::find_method(method, params.methods.get());
  // An unknown name goes to the pool: the dispatcher still marks the clock
  // and passes the gate before it answers.
  const rpc::Lane lane = row ? row->lane : rpc::Lane::ordinary;
  uint64_t task = next_task_number.fetch_add(1);
  // The row stays: it lives in the built-in table or in `methods`, held here.
  auto serve = [finish, task, method, row, call_params = std::move(call_params), root = workspace_root,
                host = params.host, methods = params.methods] {
    rpc::RpcResult outcome;
    try {
      outcome = rpc::serve(row, method, rpc::Call{call_params, root, host});
    } catch (const std::exception& e) {
      outcome = std::unexpected(panic_text(task, std::string(e.what())));
    } catch (...) {
      outcome = std::unexpected(panic_text(task, std::nullopt));
    }
    finish(std::move(outcome));
  };
  switch (lane) {
    case rpc::Lane::at_once:
      return serve();
    case rpc::Lane::ungated:
      asio::post(tasks::io(), std::move(serve));
      return;
    case rpc::Lane::quick:
      if (!quick_lane_busy.exchange(true)) {
        // Deferred: it runs after the link's own handler, on the same thread.
        asio::defer(tasks::io().get_executor(), [serve = std::move(serve)] {
          serve();
          quick_lane_busy = false;
        });
        return;
      }
      break;
    case rpc::Lane::ordinary:
    case rpc::Lane::ending:
      break;
  }
  tasks::spawn_blocking(std::move(serve), lane == rpc::Lane::ending ? tasks::Lane::ending : tasks::Lane::ordinary);
}

void handle_text(const std::string& text, const LinkParams& params, const std::shared_ptr<Outbox>& outbox) {
  json message = common::parse_outside(text);
  if (!message.is_object()) return;
  auto kind = message.find("t");
  if (kind == message.end() || !kind->is_string() || *kind != "rpc") return;
  auto method_member = message.find("method");
  std::string method = method_member != message.end() && method_member->is_string()
                           ? method_member->get<std::string>()
                           : std::string();
  auto params_member = message.find("params");
  state::log_rpc_call(*params.hub, method, params_member != message.end() ? *params_member : json(nullptr));
  state::BusyMark mark = state::busy_begin(*params.hub, method);
  handle_request(std::move(method), params.workspace_root, std::move(message), params, outbox, mark);
}

// Serves one accepted connection until it ends; true when the platform closed
// it with 4409 (another instance took the link).
awaitable<bool> run_session(const LinkParams& params, std::shared_ptr<Connection> connection) {
  auto& hub = *params.hub;
  uint64_t session_no = state::set_connected(hub);
  auto ex = co_await asio::this_coro::executor;
  auto outbox = std::make_shared<Outbox>(ex);
  auto ticker = std::make_shared<Ticker>(ex);
  asio::co_spawn(ex, write_outgoing(connection, outbox, params.hub), asio::detached);
  asio::co_spawn(ex, heartbeat(params.timings.heartbeat, outbox, ticker), asio::detached);

  bool replaced = false;
  for (bool open = true; open;) {
    if (params.token.cancelled()) break;
    Frame frame = co_await connection->read(params.timings.idle);
    switch (frame.kind) {
      case Frame::Kind::text:
        state::clear_standby(hub);
        handle_text(frame.data, params, outbox);
        break;
      case Frame::Kind::binary:
        break;
      case Frame::Kind::idle:
        record(hub, "warn", "ws_idle", idle_detail(params.timings.idle));
        open = false;
        break;
      case Frame::Kind::closed:
        replaced = frame.close_code == kReplacedCloseCode;
        open = false;
        break;
      case Frame::Kind::failed:
        open = false;
        break;
    }
  }

  ticker->stop();
  outbox->close();
  connection->abort();
  state::set_disconnected(hub, session_no);
  co_return replaced;
}

// The platform refused the token: forget the credential if it is still the
// one in use, and unless this link was cancelled, clear the link and tell
// the page.
awaitable<void> unlink(const LinkParams& params) {
  auto forget = [&params] {
    auto stored = credentials::load_device_credential(*params.credentials, params.api_origin, params.user_id);
    if (stored && *stored == params.credential)
      credentials::delete_device_credential(*params.credentials, params.api_origin, params.user_id);
  };
  co_await tasks::on_blocking_pool(forget);
  bool unlinked = false;
  if (params.app_state) {
    std::lock_guard change(params.app_state->change_mu);
    if (!params.token.cancelled()) {
      {
        std::lock_guard lock(params.app_state->link_mu);
        params.app_state->link.reset();
      }
      if (params.clear_tunnel_connection) params.clear_tunnel_connection();
      unlinked = true;
    }
  } else {
    unlinked = !params.token.cancelled();
  }
  if (unlinked && params.emit) {
    try {
      params.emit(std::string(kUnlinkedEvent), json(nullptr));
    } catch (...) {
      // The page may be gone; the link ends either way.
    }
  }
}

awaitable<void> run_link(LinkParams params) {
  uint64_t delay = 1;
  bool standby = false;
  const auto& t = params.timings;
  if (params.token.cancelled()) co_return;
  for (;;) {
    auto attempt_start = Clock::now();
    std::optional<std::string> failure;
    auto request = authorized_request(params.ws_base + std::string(kConnectSuffix), params.device_token);
    if (!request) {
      failure = request.error();
    } else {
      if (standby) request->set(kStandbyHeader, "1");
      // A named options object: g++ 12 destroys braced temporaries of a
      // co_await expression twice.
      ConnectOptions options{.handshake_timeout = t.handshake, .extra_ca_file = params.extra_ca_file};
      auto connection = co_await connect(std::move(*request), options);
      if (!connection) {
        int status = connection.error().status;
        if (status == 401 || status == 403) {
          co_await unlink(params);
          co_return;
        }
        failure = connection.error().text;
      } else {
        bool replaced = co_await run_session(params, *connection);
        if (replaced && !params.token.cancelled()) {
          if (!standby) record(*params.hub, "warn", "ws_replaced", kReplacedText);
          state::set_standby(*params.hub, true);
          standby = true;
          co_await sleep_for(t.standby);
          if (params.token.cancelled()) co_return;
          continue;
        }
        standby = false;
      }
    }
    if (failure) record(*params.hub, "warn", "ws_error", *failure);

    auto elapsed = static_cast<uint64_t>((Clock::now() - attempt_start) / t.second);
    delay = next_backoff(delay, elapsed);
    if (params.token.cancelled()) co_return;
    co_await sleep_for(t.second * delay);
    if (params.token.cancelled()) co_return;
  }
}

}  // namespace

LinkTask spawn_link(LinkParams params) {
  auto done = std::make_shared<std::promise<void>>();
  LinkTask task(done->get_future().share());
  asio::co_spawn(asio::make_strand(tasks::io()), run_link(std::move(params)),
                 [done](std::exception_ptr) { done->set_value(); });
  return task;
}

uint64_t next_backoff(uint64_t delay, uint64_t elapsed_seconds) {
  if (elapsed_seconds > 9) return 1;
  return std::min<uint64_t>(delay * 2, 30);
}

std::string idle_detail(std::chrono::milliseconds idle) {
  auto ms = idle.count();
  std::string seconds = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    seconds += "." + fraction;
  }
  return seconds + " 秒没收到平台的消息, 断开重连";
}

namespace {

// A result that holds a large text needing no escaping (a file's base64)
// gets its reply written around that text, in place when the text has room
// behind it, so the reply never costs the text twice.
std::optional<std::string> spliced_reply(const json& id, rpc::RpcResult& outcome) {
  constexpr std::size_t kSpliceFrom = 64 << 10;
  if (!outcome || !outcome->is_object()) return std::nullopt;
  json& result = *outcome;
  auto big = result.end();
  for (auto it = result.begin(); it != result.end(); ++it)
    if (it->is_string() && it->get_ref<const std::string&>().size() >= kSpliceFrom &&
        (big == result.end() || it->get_ref<const std::string&>().size() > big->get_ref<const std::string&>().size()))
      big = it;
  if (big == result.end()) return std::nullopt;
  const auto& plain = big->get_ref<const std::string&>();
  unsigned char escaped = 0;
  for (unsigned char c : plain) escaped |= (c < 0x20) | (c >= 0x7F) | (c == '"') | (c == '\\');
  if (escaped) return std::nullopt;

  std::string head = R"({"error":null,"id":)" + common::dump(id) + R"(,"ok":true,"result":{)";
  std::string tail = "\"";
  bool after = false;
  for (auto it = result.begin(); it != result.end(); ++it) {
    std::string member = common::dump(json(it.key())) + ":";
    if (it == big) {
      head += member + "\"";
      after = true;
      continue;
    }
    member += common::dump(*it);
    if (after) tail += "," + member;
    else head += member + ",";
  }
  tail += R"(},"t":"reply"})";
  std::string text = std::move(big->get_ref<std::string&>());
  text.insert(0, head);
  text += tail;
  return text;
}

}  // namespace

std::string reply_text(const json& id, rpc::RpcResult outcome) {
  if (auto text = spliced_reply(id, outcome)) return std::move(*text);
  json reply = {{"error", outcome ? json(nullptr) : json(outcome.error())},
                {"id", id},
                {"ok", outcome.has_value()},
                {"result", outcome ? std::move(*outcome) : json(nullptr)},
                {"t", "reply"}};
  return common::dump(reply);
}

std::string panic_text(uint64_t task, const std::optional<std::string>& message) {
  std::string text = "task " + std::to_string(task) + " panicked";
  if (!message) return text;
  text += " with message \"";
  for (unsigned char c : *message) {
    switch (c) {
      case '"': text += "\\\""; break;
      case '\\': text += "\\\\"; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      case '\t': text += "\\t"; break;
      case '\0': text += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          static const char* hex = "0123456789abcdef";
          text += "\\u{";
          if (c >= 0x10) text += hex[c >> 4];
          text += hex[c & 0xf];
          text += "}";
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  return text + "\"";
}

}  // namespace ws
