// Round trips over the platform link against the fake platform, beside a
// bare WebSocket echo on the same machine in the same run (the limit):
//   echo:     our WebSocket client writes a call's text, the fake platform's
//             session hands it to a peer thread of this process, which sends
//             it straight back; the client reads it.
//   info:     a peer thread sends an "info" call to a running link, which
//             answers it; the same kind of peer thread and platform as the
//             echo's carry both ways.
//   fs.stat:  the same over the same link, "fs.stat" of a file that exists
//             (a quick call on the local file system).
//   info, 20 slow calls in flight: "info" over a second link that holds 20
//             calls which end only when the run does (each waits on a lock,
//             as a call waiting on a child process would).
// Every contender is connected for the whole run, and they take turns in
// batches of 100 calls, in rotating order, so that the machine's load hits
// all alike. Prints p50 and p99 of each run and the min / median / max of
// their ratios over the runs.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "bench_link.hpp"
#include "common/tasks.hpp"
#include "jobs/host.hpp"
#include "link/websocket_client.hpp"
#include "link/ws.hpp"
#include "peers/fake_platform.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing_support::FakePlatform;
constexpr int kCalls = 10000;
constexpr int kBatch = 100;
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
class Echo {
 public:
  Echo() {
    auto connect = [this]() -> asio::awaitable<bool> {
      auto request = ws::authorized_request(platform_.ws_base() + "/echo", "bench");
      auto connection = co_await ws::connect(*request);
      if (connection) connection_ = *connection;
      co_return connection.has_value();
    };
    auto connected = asio::co_spawn(strand_, connect(), asio::use_future);
    peer_ = platform_.wait_session();
    if (!connected.get() || !peer_) {
      std::fprintf(stderr, "the echo did not connect\n");
      std::exit(1);
    }
    echo_ = std::thread([this] {
      while (!done_) {
        auto m = peer_->next(100ms);
        if (m) peer_->send_text(m->data);
      }
    });
  }
  ~Echo() {
    done_ = true;
    echo_.join();
    connection_->abort();
  }
  void batch(std::vector<Clock::duration>& samples) {
    auto body = [&]() -> asio::awaitable<void> {
      std::string text = R"({"t":"rpc","id":1,"method":"info"})";
      for (int i = 0; i < kBatch; ++i) {
        auto start = Clock::now();
        co_await connection_->write(text, false);
        co_await connection_->read(10s);
        samples.push_back(Clock::now() - start);
      }
    };
    asio::co_spawn(strand_, body(), asio::use_future).get();
  }

 private:
  FakePlatform platform_;
  asio::any_io_executor strand_ = asio::make_strand(tasks::io());
  std::shared_ptr<ws::Connection> connection_;
  std::shared_ptr<testing_support::PeerSession> peer_;
  std::atomic<bool> done_{false};
  std::thread echo_;
};

// A running link, the platform's side driven from this thread.
class Link {
 public:
  explicit Link(int slow_calls, std::shared_ptr<const rpc::Methods> methods = nullptr)
      : link_(std::move(methods)), peer_(link_.peer()) {
    if (!peer_) {
      std::fprintf(stderr, "the link did not connect\n");
      std::exit(1);
    }
    for (int i = 0; i < slow_calls; ++i) peer_->send_json({{"t", "rpc"}, {"id", -1 - i}, {"method", "bench.slow"}});
  }
  void batch(const std::string& method, const json& params, std::vector<Clock::duration>& samples) {
    for (int i = 0; i < kBatch; ++i) {
      json call = {{"t", "rpc"}, {"id", next_id_}, {"method", method}};
      if (!params.is_null()) call["params"] = params;
      auto start = Clock::now();
      peer_->send_json(call);
      for (;;) {
        auto reply = peer_->next_json(10s);
        if (!reply) {
          std::fprintf(stderr, "no reply for call %d of %s\n", next_id_, method.c_str());
          std::exit(1);
        }
        if ((*reply)["id"] == next_id_) break;
      }
      samples.push_back(Clock::now() - start);
      ++next_id_;
    }
  }

 private:
  bench::BenchLink link_;
  testing_support::PeerSession* peer_;
  int next_id_ = 0;
};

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

  // The slow calls wait until the run ends, asleep.
  std::mutex slow_mu;
  std::condition_variable slow_cv;
  bool release = false;
  auto wait_for_release = [&](const rpc::Call&) -> rpc::RpcResult {
    std::unique_lock lock(slow_mu);
    slow_cv.wait(lock, [&] { return release; });
    return json(nullptr);
  };
  auto slow = std::make_shared<const rpc::Methods>(rpc::Methods{{"bench.slow", {wait_for_release}}});

  enum Contender { kEcho, kInfo, kStat, kLoaded, kCount };
  const char* names[kCount] = {"bare WebSocket echo", "\"info\" over the link", "\"fs.stat\" over the link",
                               "\"info\" with 20 slow calls in flight"};
  std::vector<double> p50[kCount], p99[kCount];
  for (int run = 1; run <= runs; ++run) {
    {
      std::lock_guard lock(slow_mu);
      release = false;
    }
    std::vector<Clock::duration> samples[kCount];
    {
      Echo echo;
      Link quiet(0), loaded(kSlowCalls, slow);
      for (int round = 0; round < kCalls / kBatch; ++round) {
        for (int turn = 0; turn < kCount; ++turn) {
          switch ((round + turn) % kCount) {
            case kEcho: echo.batch(samples[kEcho]); break;
            case kInfo: quiet.batch("info", nullptr, samples[kInfo]); break;
            case kStat: quiet.batch("fs.stat", stat_params, samples[kStat]); break;
            default: loaded.batch("info", nullptr, samples[kLoaded]); break;
          }
        }
      }
      {
        std::lock_guard lock(slow_mu);
        release = true;
      }
      slow_cv.notify_all();
    }
    Figures got[kCount];
    for (int c = 0; c < kCount; ++c) got[c] = figures(samples[c]);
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
