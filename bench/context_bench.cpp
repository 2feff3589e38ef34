// Start-up cost of the built-in configuration (the Context is built before any
// window shows), the unpacking of an offline-page file per request against a
// plain copy of the same bytes, and one access check per page command.
#include <benchmark/benchmark.h>

#include <cstring>

#include "config/context.hpp"

namespace {

void BM_BuildContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = context::build_generated_context(assets::EmbeddedAssets::builtin());
    benchmark::DoNotOptimize(ctx.access_authority.resolved().allowed.size());
  }
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMicrosecond);

void BM_BuildOnContextThread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(context::build_on_context_thread(assets::EmbeddedAssets::builtin()));
}
BENCHMARK(BM_BuildOnContextThread)->Unit(benchmark::kMicrosecond);

void BM_GetPage(benchmark::State& state) {
  auto table = assets::EmbeddedAssets::builtin();
  for (auto _ : state) benchmark::DoNotOptimize(table.get("/index.html"));
  state.SetBytesProcessed(state.iterations() * table.get("/index.html")->bytes.size());
}
BENCHMARK(BM_GetPage);

// The floor: handing out the same plain bytes without unpacking.
void BM_CopyPlainPage(benchmark::State& state) {
  std::string plain = assets::EmbeddedAssets::builtin().get("/index.html")->bytes;
  for (auto _ : state) {
    std::string copy(plain);
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(state.iterations() * plain.size());
}
BENCHMARK(BM_CopyPlainPage);

void BM_CheckWithPlatformCapability(benchmark::State& state) {
  auto ctx = context::build_generated_context(assets::EmbeddedAssets::builtin());
  acl::Capability cap{.identifier = "remote-web", .windows = {"main"}, .remote_urls = {"https://zorbu.ai/*"},
                      .permissions = {"core:event:default", "dialog:allow-open", "allow-settings-get"}};
  (void)ctx.access_authority.add_capability(cap);
  auto caller = acl::Caller::remote("main", "https://zorbu.ai/chat/code");
  for (auto _ : state) benchmark::DoNotOptimize(ctx.access_authority.check(caller, "settings_get"));
}
BENCHMARK(BM_CheckWithPlatformCapability);

}  // namespace

BENCHMARK_MAIN();
