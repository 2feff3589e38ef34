// Round trips over the platform link against the fake platform, beside a
// bare WebSocket echo on the same machine in the same run (the limit):
//   echo:     our WebSocket client writes a call's text, the fake platform's
//             session hands it to this process's peer thread, which sends it
//             straight back; the client reads it.
//   info:     the peer thread sends an "info" call to a running link, which
//             answers it; the same peer thread and platform carry both.
//   fs.stat:  the same, "fs.stat" of a file that exists (a quick call on the
//             local file system).
//   info, 20 slow calls in flight: "info" while 20 calls that never end
//             until the measurement does hold threads of their own.
// The contenders take turns in reverse order from run to run. Prints p50
// and p99 of each run and the min / median / max of their ratios over the
// runs.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <fstream>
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

// `method` with `call_params`, while `slow_calls` slow calls are in flight.
Figures link_calls(const std::string& method, const json& call_params, int slow_calls) {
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
    json call = {{"t", "rpc"}, {"id", i}, {"method", method}};
    if (!call_params.is_null()) call["params"] = call_params;
    peer->send_json(call);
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
  std::printf("%s: %.2f / %.2f / %.2f\n", name, values.front(), values[values.size() / 2], values.back());
}

}  // namespace

// Argument: the number of runs (5 unless given).
int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  testing_support::TempDir files;
  std::ofstream(files / "stat-me") << "x";
  json stat_params = {{"path", (files / "stat-me").string()}};
  enum Contender { kEcho, kInfo, kStat, kLoaded, kCount };
  const char* names[kCount] = {"bare WebSocket echo", "\"info\" over the link", "\"fs.stat\" over the link",
                               "\"info\" with 20 slow calls in flight"};
  std::vector<double> p50[kCount], p99[kCount];
  for (int run = 1; run <= runs; ++run) {
    Figures got[kCount];
    for (int turn = 0; turn < kCount; ++turn) {
      int c = run % 2 == 1 ? turn : kCount - 1 - turn;
      switch (c) {
        case kEcho: got[c] = bare_echo(); break;
        case kInfo: got[c] = link_calls("info", nullptr, 0); break;
        case kStat: got[c] = link_calls("fs.stat", stat_params, 0); break;
        default: got[c] = link_calls("info", nullptr, kSlowCalls); break;
      }
    }
    std::printf("run %d of %d\n", run, runs);
    std::printf("%-36s %10s %10s %10s %10s\n", "round trip (10000 calls)", "p50 us", "p99 us", "p50/echo", "p99/echo");
    for (int c = 0; c < kCount; ++c) {
      double r50 = got[c].p50_us / got[kEcho].p50_us, r99 = got[c].p99_us / got[kEcho].p99_us;
      std::printf("%-36s %10.1f %10.1f %10.2f %10.2f\n", names[c], got[c].p50_us, got[c].p99_us, r50, r99);
      p50[c].push_back(r50);
      p99[c].push_back(r99);
    }
  }
  std::printf("\nratio to the echo over %d runs (min / median / max):\n", runs);
  spread("info p50 / echo", p50[kInfo]);
  spread("info p99 / echo", p99[kInfo]);
  spread("fs.stat p50 / echo", p50[kStat]);
  spread("fs.stat p99 / echo", p99[kStat]);
  spread("info p50 / echo, 20 slow calls in flight", p50[kLoaded]);
  spread("info p99 / echo, 20 slow calls in flight", p99[kLoaded]);
  tasks::stop();
  return 0;
}
