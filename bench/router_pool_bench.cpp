// Cost of the router pool's hand-off: MatchActionFromBytes through the project router against the
// same work done directly on the engine from one thread, from blocking threads (the worker parses,
// matches and serialises; the caller waits) and from coroutines on one I/O thread (the I/O thread
// parses, the worker matches and serialises); and matching while a large rule set compiles.
//
//   build/release/bench/router_pool_bench
//
// Counters: items_per_second (all callers together), median_us (median call latency, averaged
// over the callers), and for the update run the longest call seen while Update compiled.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/logger/logger.h"
#include "agent/router/router.h"
#include "mavlen/mavlen.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kRules = 10000;
constexpr std::size_t kRequests = 1024;

std::string Rules(std::size_t count, const std::string& prefix) {
  std::string out = "{\"hydra:member\":[";
  out.reserve(count * 110);
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    const std::string n = std::to_string(i);
    out += "{\"id\":\"r" + n + "\",\"rank\":1,\"source\":{\"path\":\"/section/" + n +
           "/page\"},\"target\":\"" + prefix + n + "\",\"redirect_code\":301}";
  }
  out += "]}";
  return out;
}

std::string RequestJson(const std::string& path) {
  return "{\"path_and_query\":{\"path_and_query\":\"" + path +
         "\",\"path_and_query_matching\":null,\"skipped_query_params\":null,\"original\":\"" +
         path + "\"},\"path_and_query_v2\":\"" + path +
         "\",\"host\":\"example.org\",\"scheme\":\"https\",\"method\":\"GET\","
         "\"headers\":[{\"name\":\"Accept\",\"value\":\"text/html\"}]}";
}

// Requests over the whole rule set, one in eight matching nothing.
const std::vector<std::string>& Requests() {
  static const std::vector<std::string> requests = [] {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < kRequests; ++i) {
      const std::size_t rule = (i * 7919) % kRules;
      out.push_back(RequestJson(i % 8 == 7 ? "/missing/" + std::to_string(i)
                                           : "/section/" + std::to_string(rule) + "/page"));
    }
    return out;
  }();
  return requests;
}

double Median(std::vector<double>& v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The bare engine: the same parse, match and serialise, on this thread, no pool.
void BM_BareEngine(benchmark::State& state) {
  const std::string rules = Rules(kRules, "/target/");
  MAVLEN_Router_Rule* router =
      mavlen_router_create("", mavlen_api_create_rules_message_from_json(rules.c_str()), 1000);
  const auto& requests = Requests();
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  std::size_t i = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    MAVLEN_Request* req = mavlen_request_json_deserialize(requests[i++ % kRequests].c_str());
    MAVLEN_Action* action = mavlen_router_match_action(router, req);
    char* json = mavlen_action_json_serialize(action);
    benchmark::DoNotOptimize(json);
    std::free(json);
    mavlen_action_drop(action);
    mavlen_request_drop(req);
    latencies.push_back(Micros(Clock::now() - start));
  }
  mavlen_router_drop(router);
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] = Median(latencies);
}
BENCHMARK(BM_BareEngine)->UseRealTime()->MinTime(2.0);

struct Shared {
  std::unique_ptr<agent::router::ProjectRouter> router;
  std::mutex mu;
};

Shared& PoolRouter() {
  static Shared* shared = [] {
    auto* s = new Shared;
    s->router = agent::router::ProjectRouter::NewRouter("bench", "/nonexistent", false, 1000,
                                                        agent::logger::Logger());
    s->router->Update("", Rules(kRules, "/target/"), false);
    return s;
  }();
  return *shared;
}

// MatchActionFromBytes through the pool from state.threads() concurrent callers.
void BM_PoolMatchActionFromBytes(benchmark::State& state) {
  agent::router::ProjectRouter& router = *PoolRouter().router;
  const auto& requests = Requests();
  std::vector<double> latencies;
  latencies.reserve(1 << 20);
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 131;
  std::size_t failures = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto out = router.MatchActionFromBytes(requests[i++ % kRequests]);
    latencies.push_back(Micros(Clock::now() - start));
    if (!out) ++failures;
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["median_us"] =
      benchmark::Counter(Median(latencies), benchmark::Counter::kAvgThreads);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_PoolMatchActionFromBytes)
    ->UseRealTime()
    ->MinTime(2.0)
    ->Threads(1)
    ->Threads(4)
    ->Threads(32);

// The module server's way: N concurrent coroutines on one I/O thread, each awaiting
// AsyncMatchActionFromBytes in turn; the I/O thread never blocks, completions are posted back.
void BM_PoolAsyncMatchActionFromBytes(benchmark::State& state) {
  namespace asio = boost::asio;
  agent::router::ProjectRouter& router = *PoolRouter().router;
  const auto& requests = Requests();
  const int callers = static_cast<int>(state.range(0));
  constexpr int kPerRound = 4096;
  std::vector<double> latencies;
  latencies.reserve(1 << 22);
  std::size_t failures = 0;
  asio::io_context io(1);
  for (auto _ : state) {
    int left = kPerRound;
    for (int c = 0; c < callers; ++c) {
      asio::co_spawn(
          io,
          [&, c]() -> asio::awaitable<void> {
            std::size_t i = static_cast<std::size_t>(c) * 131;
            while (left > 0) {
              --left;
              const auto start = Clock::now();
              auto out = co_await router.AsyncMatchActionFromBytes(requests[i++ % kRequests],
                                                                   asio::use_awaitable);
              latencies.push_back(Micros(Clock::now() - start));
              if (!out) ++failures;
            }
          },
          asio::detached);
    }
    io.run();
    io.restart();
  }
  state.SetItemsProcessed(state.iterations() * kPerRound);
  state.counters["median_us"] = Median(latencies);
  state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_PoolAsyncMatchActionFromBytes)->UseRealTime()->MinTime(2.0)->Arg(1)->Arg(4)->Arg(32);

// Update with 100,000 rules while 4 callers match continuously. Reports the update's duration,
// the calls made meanwhile and failed calls (no answer), and the call latencies started during
// the update next to those started in a window of the same length after it (same callers, same
// machine, no compilation): the difference is what the update costs the callers.
void BM_UpdateWhileMatching(benchmark::State& state) {
  constexpr std::size_t kBig = 100000;
  const std::string oldRules = Rules(kBig, "/old/");
  const std::string newRules = Rules(kBig, "/new/");
  auto router = agent::router::ProjectRouter::NewRouter("bench-update", "/nonexistent", false, 1000,
                                                        agent::logger::Logger());
  router->Update("", oldRules, false);
  const auto& requests = Requests();

  struct Call {
    Clock::time_point start;
    double us;
  };
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    std::mutex mu;
    std::vector<Call> calls;
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        std::vector<Call> mine;
        mine.reserve(1 << 22);
        std::size_t i = static_cast<std::size_t>(t) * 257;
        while (!stop.load()) {
          const auto start = Clock::now();
          auto out = router->MatchActionFromBytes(requests[i++ % kRequests]);
          mine.push_back({start, Micros(Clock::now() - start)});
          if (!out) ++failures;
        }
        std::lock_guard lock(mu);
        calls.insert(calls.end(), mine.begin(), mine.end());
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto start = Clock::now();
    router->Update("", newRules, false);
    const auto end = Clock::now();
    const auto after = end + std::chrono::milliseconds(50);
    std::this_thread::sleep_until(after + (end - start));
    stop = true;
    for (auto& c : callers) c.join();

    std::vector<double> during, quiet;
    for (const Call& c : calls) {
      if (c.start >= start && c.start < end) during.push_back(c.us);
      if (c.start >= after && c.start < after + (end - start)) quiet.push_back(c.us);
    }
    auto report = [&](std::vector<double>& v, const std::string& suffix) {
      std::sort(v.begin(), v.end());
      auto at = [&](double q) {
        return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
      };
      state.counters["calls_" + suffix] = static_cast<double>(v.size());
      state.counters["median_us_" + suffix] = at(0.5);
      state.counters["p99_us_" + suffix] = at(0.99);
      state.counters["p999_us_" + suffix] = at(0.999);
      state.counters["max_us_" + suffix] = v.empty() ? 0.0 : v.back();
    };
    state.counters["update_s"] = std::chrono::duration<double>(end - start).count();
    state.counters["failures"] = static_cast<double>(failures.load());
    report(during, "during_update");
    report(quiet, "after_update");
  }
}
BENCHMARK(BM_UpdateWhileMatching)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
