// Round trips of "info" over the platform link against the fake platform,
// beside a bare WebSocket echo on the same machine in the same run (the
// limit), and again with 20 slow calls in flight. Prints p50 and p99 of
// each run and the min / median / max of their ratios over the runs.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <thread>

#include "common/tasks.hpp"
#include "jobs/host.hpp"
#include "peers/fake_platform.hpp"
#include "link/ws.hpp"
#include "link/websocket_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakePlatform;
constexpr int kCalls = 10000;
constexpr int kSlowCalls = 20;

struct Figures {
  double p50_us, p99_us;
};

Figures figures(std::vector<Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    return std::chrono::duration<double, std::micro>(samples[static_cast<size_t>(q * (samples.size() - 1))]).count();
  };
  return {at(0.50), at(0.99)};
}

// The limit: our client writes a message, the peer echoes it, the client reads it.
Figures bare_echo() {
  FakePlatform platform;
  std::atomic<bool> done{false};
  auto body = [&]() -> asio::awaitable<std::vector<Clock::duration>> {
    auto request = ws::authorized_request(platform.ws_base() + "/echo", "bench");
    auto connection = co_await ws::connect(*request);
    std::vector<Clock::duration> samples;
    if (!connection) co_return samples;
    auto c = *connection;
    std::string text = R"({"t":"rpc","id":1,"method":"info"})";
    for (int i = 0; i < kCalls; ++i) {
      auto start = Clock::now();
      co_await c->write(text, false);
      co_await c->read(10s);
      samples.push_back(Clock::now() - start);
    }
    co_return samples;
  };
  auto future = asio::co_spawn(asio::make_strand(tasks::io()), body(), asio::use_future);
  auto peer = platform.wait_session();
  std::thread echo([&] {
    while (!done) {
      auto m = peer->next(100ms);
      if (m) peer->send_text(m->data);
    }
  });
  auto samples = future.get();
  done = true;
  echo.join();
  return figures(samples);
}

Figures link_info(int slow_calls) {
  FakePlatform platform;
  testing_support::TempDir dir;
  lib::AppState app;
  std::atomic<bool> release{false};
  rpc::ScopedMethod slow("bench.slow", [&](const rpc::Call&) -> rpc::RpcResult {
    while (!release) std::this_thread::sleep_for(1ms);
    return json(nullptr);
  });
  lib::ConnectToken token;
  auto hub = state::make_hub([](const std::string&, const json&) {}, {}, dir.path());
  auto task = ws::spawn_link({
      .app_state = &app,
      .emit = {},
      .ws_base = platform.ws_base(),
      .device_token = "bench",
      .workspace_root = dir.path(),
      .api_origin = platform.api_origin(),
      .credential = {"dev", "bench"},
      .user_id = 1,
      .token = token,
      .hub = hub,
      .host = std::make_shared<host::Host>(dir / "runtime", dir / "bin"),
      .open_tunnel = {},
      .credentials = std::make_shared<credentials::MemoryCredentialStore>(),
      .timings = {},
      .extra_ca_file = {},
  });
  auto peer = platform.wait_session();
  for (int i = 0; i < slow_calls; ++i) peer->send_json({{"t", "rpc"}, {"id", -1 - i}, {"method", "bench.slow"}});
  std::vector<Clock::duration> samples;
  for (int i = 0; i < kCalls; ++i) {
    auto start = Clock::now();
    peer->send_json({{"t", "rpc"}, {"id", i}, {"method", "info"}});
    for (;;) {
      auto reply = peer->next_json(10s);
      if (!reply) {
        std::fprintf(stderr, "no reply for call %d\n", i);
        std::exit(1);
      }
      if ((*reply)["id"] == i) break;
    }
    samples.push_back(Clock::now() - start);
  }
  release = true;
  token.cancel();
  peer->close(1000);
  task.wait_ended(10s);
  return figures(samples);
}

// min / median / max of one ratio over the runs.
void spread(const char* name, std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::printf("  %-40s %7.2f / %7.2f / %7.2f\n", name, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

// Argument: the number of runs (3 unless given).
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<double> quiet_p50, quiet_p99, loaded_p50, loaded_p99;
  for (int run = 1; run <= runs; ++run) {
    auto echo = bare_echo();
    auto quiet = link_info(0);
    auto loaded = link_info(kSlowCalls);
    std::printf("run %d of %d\n", run, runs);
    std::printf("%-36s %10s %10s %10s %10s\n", "round trip (10000 calls)", "p50 us", "p99 us", "p50/echo", "p99/echo");
    std::printf("%-36s %10.1f %10.1f %10.2f %10.2f\n", "bare WebSocket echo", echo.p50_us, echo.p99_us, 1.0, 1.0);
    std::printf("%-36s %10.1f %10.1f %10.2f %10.2f\n", "\"info\" over the link", quiet.p50_us, quiet.p99_us,
                quiet.p50_us / echo.p50_us, quiet.p99_us / echo.p99_us);
    std::printf("%-36s %10.1f %10.1f %10.2f %10.2f\n", "\"info\" with 20 slow calls in flight", loaded.p50_us,
                loaded.p99_us, loaded.p50_us / echo.p50_us, loaded.p99_us / echo.p99_us);
    quiet_p50.push_back(quiet.p50_us / echo.p50_us);
    quiet_p99.push_back(quiet.p99_us / echo.p99_us);
    loaded_p50.push_back(loaded.p50_us / echo.p50_us);
    loaded_p99.push_back(loaded.p99_us / echo.p99_us);
  }
  std::printf("\nratio to the echo over %d runs:               min /  median /     max\n", runs);
  spread("\"info\" p50", quiet_p50);
  spread("\"info\" p99", quiet_p99);
  spread("\"info\" p50, 20 slow calls in flight", loaded_p50);
  spread("\"info\" p99, 20 slow calls in flight", loaded_p99);
  tasks::stop();
  return 0;
}
