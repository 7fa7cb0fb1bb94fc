// Trace and impact benchmarks against 100,000 generated rules (bench/rule_generator.h).
//
// - BM_Trace: one request traced (normalisation, every decision of the matcher chain, the action
//   steps), then written as JSON; counters give the JSON size. A trace shares the routes it shows
//   with the router and copies nothing else of it.
// - BM_Impact: a change set of 100 rules (50 updates of existing rules, 50 new rules) with 1,000
//   example requests. Target: under 2 s, and peak memory during the analysis under twice the
//   router's own (the copy of the router is the expected cost). Counters: router_rss_mb (resident
//   growth when the router was built), impact_peak_extra_mb (highest resident size during the
//   first analysis of the process minus the resident size before it; it includes the 1,000
//   results, which hold the traces), process_rss_before_mb, result_json_mb.
//
// Run: build/release/bench/trace_bench --benchmark_repetitions=3
//      --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "http/request.h"
#include "json/json_writer.h"
#include "router/impact.h"
#include "router/router.h"
#include "rule_generator.h"

namespace {

using mavlen::bench::Probe;
using mavlen::bench::RuleSet;
using mavlen::router::Router;

constexpr std::size_t kRules = 100000;
constexpr std::uint64_t kCacheSize = 1000;  // the agent's default

// A /proc/self/status field in MB ("VmRSS", "VmHWM").
double status_mb(const char* field) {
  double kb = 0;
  if (FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    const std::size_t length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, field, length) == 0 && line[length] == ':') {
        std::sscanf(line + length + 1, "%lf", &kb);
        break;
      }
    }
    std::fclose(status);
  }
  return kb / 1024.0;
}

// Makes VmHWM restart from the current resident size.
void reset_peak() {
  if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
    std::fputs("5", refs);
    std::fclose(refs);
  }
}

const RuleSet& rule_set() {
  static const RuleSet set = mavlen::bench::generate_rules({.count = kRules});
  return set;
}

double router_rss_mb = 0;

Router& router() {
  static std::unique_ptr<Router> built = [] {
    mavlen::api::RulesMessage copy = rule_set().message;
    const double before = status_mb("VmRSS");
    auto r = Router::create("", std::move(copy), kCacheSize);
    router_rss_mb = status_mb("VmRSS") - before;
    return r;
  }();
  return *built;
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

std::vector<mavlen::http::Request> requests(const std::vector<Probe>& probes) {
  std::vector<mavlen::http::Request> out;
  for (const Probe& probe : probes) {
    out.push_back(mavlen::http::Request::from_parts(probe.path_and_query, view(probe.host),
                                                    view(probe.scheme), view(probe.method),
                                                    probe.headers));
  }
  return out;
}

void run_traces(benchmark::State& state, const std::vector<Probe>& probes) {
  Router& r = router();
  const auto reqs = requests(probes);
  std::size_t i = 0;
  double bytes = 0;
  double largest = 0;
  for (auto _ : state) {
    const mavlen::router::RouterTrace trace = r.trace(reqs[i]);
    const std::string json = mavlen::json::to_json(trace);
    bytes += static_cast<double>(json.size());
    largest = std::max(largest, static_cast<double>(json.size()));
    benchmark::DoNotOptimize(json.data());
    i = (i + 1) % reqs.size();
  }
  state.counters["json_bytes_avg"] = bytes / static_cast<double>(state.iterations());
  state.counters["json_bytes_max"] = largest;
}

void BM_TraceStaticHit(benchmark::State& state) { run_traces(state, rule_set().static_hits); }
BENCHMARK(BM_TraceStaticHit)->Unit(benchmark::kMicrosecond);

void BM_TraceMarkerHit(benchmark::State& state) { run_traces(state, rule_set().marker_hits); }
BENCHMARK(BM_TraceMarkerHit)->Unit(benchmark::kMicrosecond);

void BM_TraceMiss(benchmark::State& state) { run_traces(state, rule_set().misses); }
BENCHMARK(BM_TraceMiss)->Unit(benchmark::kMicrosecond);

// The example URL a probe stands for.
std::string url_of(const Probe& probe) {
  if (probe.host && probe.scheme) {
    return *probe.scheme + "://" + *probe.host + probe.path_and_query;
  }
  return probe.path_and_query;
}

mavlen::router::Impact impact_question() {
  const RuleSet& set = rule_set();
  mavlen::router::Impact question;
  for (std::size_t i = 0; i < 50; ++i) {
    mavlen::api::Rule updated = set.message.rules[i * 997 % set.message.rules.size()];
    updated.source.path = "/changed/" + std::to_string(i);
    question.change_set.update.push_back(std::move(updated));
    mavlen::api::Rule added;
    added.id = "added-" + std::to_string(i);
    added.source.path = "/added/" + std::to_string(i);
    added.target = "/landing/" + std::to_string(i);
    added.redirect_code = 301;
    added.rank = 1;
    question.change_set.new_.push_back(std::move(added));
  }
  const std::vector<const std::vector<Probe>*> sources = {&set.static_hits, &set.marker_hits,
                                                          &set.misses};
  for (std::size_t i = 0; question.examples.size() < 1000; ++i) {
    const std::vector<Probe>& probes = *sources[i % sources.size()];
    const Probe& probe = probes[(i / sources.size()) % probes.size()];
    mavlen::router::ImpactExample example;
    example.url = url_of(probe);
    example.method = probe.method;
    if (!probe.headers.empty()) {
      example.headers.emplace();
      for (const auto& header : probe.headers) {
        example.headers->push_back({header.name, header.value});
      }
    }
    example.must_match = i % 10 == 0;
    question.examples.push_back(std::move(example));
  }
  return question;
}

void BM_Impact(benchmark::State& state) {
  Router& r = router();
  const mavlen::router::Impact question = impact_question();
  // Measured on the first analysis of the process only: later ones reuse the memory the earlier
  // ones released, which the resident size still counts.
  static double peak_extra = -1;
  static double rss_before = 0;
  double json_mb = 0;
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset_peak();
    const double before = status_mb("VmRSS");
    state.ResumeTiming();
    std::vector<mavlen::router::ImpactResultItem> result = mavlen::router::impact(r, question);
    state.PauseTiming();
    if (peak_extra < 0) {
      peak_extra = status_mb("VmHWM") - before;
      rss_before = before;
    }
    items = result.size();
    json_mb = static_cast<double>(mavlen::json::to_json(result).size()) / 1e6;
    result.clear();
    state.ResumeTiming();
  }
  state.counters["router_rss_mb"] = router_rss_mb;
  state.counters["impact_peak_extra_mb"] = peak_extra;
  state.counters["process_rss_before_mb"] = rss_before;
  state.counters["result_items"] = static_cast<double>(items);
  state.counters["result_json_mb"] = json_mb;
}
BENCHMARK(BM_Impact)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
