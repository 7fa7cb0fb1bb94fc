// The request head the backend gets, and the response's hop-by-hop fields removed: for a usual
// browser request and for a hostile one that spends the whole header bound on many fields and
// many Connection tokens (the work must grow with their sum, not their product).
//
//   build/release/bench/forward_head_bench

#include <benchmark/benchmark.h>

#include <string>

#include "agent/proxy/forward.h"

namespace {

using agent::proxy::AppendForwardedHead;
using agent::proxy::Fields;
using agent::proxy::ForwardedHead;
using agent::proxy::RemoveHopByHop;

Fields Usual() {
  return {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
          {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
          {"Accept-Language", "en-US,en;q=0.5"},
          {"Accept-Encoding", "gzip, deflate, br"},
          {"Connection", "keep-alive"},
          {"Cookie", "session=0123456789abcdef; theme=dark"},
          {"Upgrade-Insecure-Requests", "1"}};
}

// About 60 KiB of header text: 4,000 tokens in one Connection header and 6,000 short fields.
Fields Hostile() {
  Fields f;
  std::string tokens;
  for (int i = 0; i < 4000; ++i) tokens += "t" + std::to_string(i) + ",";
  f.push_back({"Connection", tokens});
  for (int i = 0; i < 6000; ++i) f.push_back({"f" + std::to_string(i), "v"});
  return f;
}

void ForwardHead(benchmark::State& state, const Fields& fields) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    AppendForwardedHead(out, ForwardedHead{.Method = "GET",
                                           .Target = "/products/shoes?page=2",
                                           .Host = "backend:8080",
                                           .ClientFields = fields,
                                           .Tls = false,
                                           .ClientHost = "shop.example",
                                           .ClientAddress = "10.1.2.3",
                                           .WebSocket = false,
                                           .ServerName = "proxyhost",
                                           .Framing = agent::proxy::BodyFraming::kNone,
                                           .ContentLength = 0});
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_ForwardedHeadUsual(benchmark::State& state) { ForwardHead(state, Usual()); }
void BM_ForwardedHeadHostile(benchmark::State& state) { ForwardHead(state, Hostile()); }

void BM_RemoveHopByHopHostile(benchmark::State& state) {
  const Fields hostile = Hostile();
  for (auto _ : state) {
    state.PauseTiming();
    Fields f = hostile;
    state.ResumeTiming();
    RemoveHopByHop(f);
    benchmark::DoNotOptimize(f.data());
  }
}

BENCHMARK(BM_ForwardedHeadUsual);
BENCHMARK(BM_ForwardedHeadHostile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoveHopByHopHostile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
