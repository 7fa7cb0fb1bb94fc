// Router benchmarks: compile time and resident memory for 10k and 100k generated rules, and match
// latencies (static hit, marker hit among mixed rules, miss). Targets: 100,000 rules compile in
// under 2 s and 400 MB; a static hit among 100,000 rules under 2 us (median, action build
// included); a marker hit among 10,000 mixed rules under 20 us; a miss among 100,000 under 5 us.
//
// Run (medians): build/release/bench/router_bench --benchmark_repetitions=5
//                --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "action/action.h"
#include "api/ffi.h"
#include "http/request.h"
#include "mavlen/mavlen.h"
#include "router/router.h"
#include "rule_generator.h"

namespace {

using mavlen::bench::Probe;
using mavlen::bench::RuleSet;
using mavlen::router::Router;

constexpr std::uint64_t kCacheSize = 1000;  // the agent's default

double resident_mb() {
  long pages = 0;
  long resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

const RuleSet& rule_set(std::size_t count) {
  static std::map<std::size_t, RuleSet> sets;
  auto it = sets.find(count);
  if (it == sets.end()) {
    it = sets.emplace(count, mavlen::bench::generate_rules({.count = count})).first;
  }
  return it->second;
}

Router& router_for(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Router>> routers;
  auto it = routers.find(count);
  if (it == routers.end()) {
    it = routers.emplace(count, Router::create("", rule_set(count).message, kCacheSize)).first;
  }
  return *it->second;
}

std::vector<mavlen::http::Request> requests(const std::vector<Probe>& probes) {
  std::vector<mavlen::http::Request> out;
  out.reserve(probes.size());
  auto view = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (text) {
      return std::string_view(*text);
    }
    return std::nullopt;
  };
  for (const Probe& probe : probes) {
    out.push_back(mavlen::http::Request::from_parts(probe.path_and_query, view(probe.host),
                                                    view(probe.scheme), view(probe.method),
                                                    probe.headers));
  }
  return out;
}

void BM_Compile(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const RuleSet& set = rule_set(count);
  // Measured on the first build only: later builds reuse the memory the previous one released.
  double grown = -1;
  for (auto _ : state) {
    state.PauseTiming();
    mavlen::api::RulesMessage copy = set.message;
    const double before = resident_mb();
    state.ResumeTiming();
    auto router = Router::create("", std::move(copy), kCacheSize);
    state.PauseTiming();
    if (grown < 0) {
      grown = resident_mb() - before;
    }
    benchmark::DoNotOptimize(router->len());
    router.reset();
    state.ResumeTiming();
  }
  state.counters["router_rss_mb"] = grown;
}
BENCHMARK(BM_Compile)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

// One request of `probes` per iteration, cycling through them: what the engine does for a
// request, that is normalisation with the router's configuration, the match and the action build,
// into a normalised request, a route list and an action kept from request to request as the C
// interface's router keeps them (mavlen_router_match_action_json_into).
void run_matches(benchmark::State& state, Router& router,
                 const std::vector<mavlen::http::Request>& probes, bool expect_hits) {
  std::size_t i = 0;
  std::size_t found = 0;
  mavlen::http::Request normalised;
  std::vector<const mavlen::router::Route*> routes;
  mavlen::action::Action action;
  for (auto _ : state) {
    probes[i].normalise_into(router.config(), normalised);
    router.match_normalised(normalised, routes);
    mavlen::action::build_action_into(routes, normalised, action);
    found += action.rule_ids.empty() ? 0 : 1;
    benchmark::DoNotOptimize(action);
    i = (i + 1) % probes.size();
  }
  state.counters["hit_ratio"] =
      benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
  if (expect_hits && found == 0) {
    state.SkipWithError("no probe matched");
  }
}

void BM_MatchStaticHit(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Router& router = router_for(count);
  static const auto probes = requests(rule_set(count).static_hits);
  run_matches(state, router, probes, true);
}
BENCHMARK(BM_MatchStaticHit)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_MatchMarkerHit(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Router& router = router_for(count);
  static const auto probes = requests(rule_set(count).marker_hits);
  run_matches(state, router, probes, true);
}
BENCHMARK(BM_MatchMarkerHit)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_MatchMiss(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  Router& router = router_for(count);
  static const auto probes = requests(rule_set(count).misses);
  run_matches(state, router, probes, false);
}
BENCHMARK(BM_MatchMiss)->Arg(100000)->Unit(benchmark::kMicrosecond);

// The engine's part of a redirect answered by the proxy, through the C interface as the proxy
// calls it: the request built from its parts and headers, the match into a handed-out action, the
// status, the header filter over the (empty) answer headers, the log entry, and every release.
void BM_ProxyRedirectEntries(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  MAVLEN_Router_Rule* router =
      mavlen_router_create(nullptr, new MAVLEN_RulesMessage{rule_set(count).message}, kCacheSize);
  const std::vector<Probe>& probes = rule_set(count).static_hits;
  char host_name[] = "Host", host_value[] = "www.example.com", agent_name[] = "User-Agent",
       agent_value[] = "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0",
       accept_name[] = "Accept", accept_value[] = "text/html,application/xhtml+xml",
       language_name[] = "Accept-Language", language_value[] = "en-US,en;q=0.5";
  MAVLEN_HeaderMap language{language_name, language_value, nullptr};
  MAVLEN_HeaderMap accept{accept_name, accept_value, &language};
  MAVLEN_HeaderMap agent{agent_name, agent_value, &accept};
  MAVLEN_HeaderMap headers{host_name, host_value, &agent};
  std::size_t i = 0;
  std::size_t redirects = 0;
  for (auto _ : state) {
    const Probe& probe = probes[i];
    MAVLEN_Request* request = mavlen_request_create(
        probe.path_and_query.c_str(), probe.host ? probe.host->c_str() : nullptr,
        probe.scheme ? probe.scheme->c_str() : nullptr,
        probe.method ? probe.method->c_str() : nullptr, &headers);
    MAVLEN_Action* action = mavlen_router_match_action(router, request);
    const std::uint16_t status = mavlen_action_get_status_code(action, 0);
    redirects += status == 301 ? 1 : 0;
    MAVLEN_HeaderMap* answer = mavlen_action_header_filter_filter(action, nullptr, status, false);
    char* log = mavlen_api_create_log_in_json(request, status, answer, action, "proxy",
                                              1700000000000, "127.0.0.1");
    benchmark::DoNotOptimize(log);
    std::free(log);
    while (answer != nullptr) {
      MAVLEN_HeaderMap* next = answer->next;
      std::free(answer->name);
      std::free(answer->value);
      std::free(answer);
      answer = next;
    }
    mavlen_action_drop(action);
    mavlen_request_drop(request);
    i = (i + 1) % probes.size();
  }
  mavlen_router_drop(router);
  state.counters["redirect_ratio"] =
      benchmark::Counter(static_cast<double>(redirects) / static_cast<double>(state.iterations()));
  if (redirects == 0) {
    state.SkipWithError("no probe redirected");
  }
}
BENCHMARK(BM_ProxyRedirectEntries)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
