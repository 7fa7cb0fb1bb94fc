// Cost of the metrics endpoint with 1,000 projects: collecting the statistics, encoding them
// (JSON, Prometheus text), a whole HTTP answer over loopback TCP, and the latency of matches
// while a client scrapes without pause.
//
//   build/release/bench/metrics_bench
//
// Every project is a real agent (project router with its worker thread and 10 rules, update
// loop, harvester with a few buffered entries) in a real registry; the update loops never run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "agent/client/client.h"
#include "agent/client/harvester.h"
#include "agent/listener.h"
#include "agent/metrics/exposition.h"
#include "agent/metrics/server.h"
#include "agent/router/router.h"
#include "agent/server/server.h"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace agent;
using Clock = std::chrono::steady_clock;

// Measures what a metrics endpoint costs when it reports on many projects, and whether scraping it
// slows down request matching. One shared world is built on first use and holds the agents, their
// registry and a metrics server whose I/O runs on a thread of its own. The benchmarks then go
// outwards in layers: collecting the statistics in process, encoding one collected snapshot, and
// fetching whole answers over a loopback connection. The last one times matches on a single
// project while a second thread may be scraping.
constexpr int kProjects = 1000;
constexpr int kRulesPerProject = 10;

// Stands in for the API that the update loops and harvesters must be given. Each call completes
// with an error at once, so no network is involved and no update can arrive.
class NoApi : public client::ApiInterface {
 public:
  client::Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string, datatypes::InstanceUpdateCompleted) override {
    co_return Error("unused");
  }
  client::Async<Status> FlushLogs(datatypes::FlushRequest) override { co_return Error("unused"); }
  client::Async<Result<datatypes::AgentInstanceProject>> GetProject() override {
    co_return Error("unused");
  }
  client::Async<Result<std::string>> GetRules(bool) override { co_return Error("unused"); }
  client::Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart) override {
    co_return Error("unused");
  }
};

// Builds a rules message with redirects from /p0 to /t0, /p1 to /t1 and so on. With a count of 10
// the last path is /p9, so a request meant to match has to stay within that range.
std::string Rules(int count) {
  std::string out = "{\"hydra:member\":[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    const std::string n = std::to_string(i);
    out += "{\"id\":\"r" + n + "\",\"rank\":1,\"source\":{\"path\":\"/p" + n +
           "\"},\"target\":\"/t" + n + "\",\"redirect_code\":301}";
  }
  return out + "]}";
}

// A GET request with the same path in all its path fields and no headers. The path is pasted into
// the JSON unescaped, so it must not contain quotes or backslashes.
std::string RequestJson(const std::string& path) {
  return "{\"path_and_query\":{\"path_and_query\":\"" + path +
         "\",\"path_and_query_matching\":null,\"skipped_query_params\":null,\"original\":\"" +
         path + "\"},\"path_and_query_v2\":\"" + path +
         "\",\"host\":\"example.org\",\"scheme\":\"https\",\"method\":\"GET\",\"headers\":[]}";
}

// 1,000 agents in a registry, and a metrics server on loopback TCP, built once.
struct World {
  World() {
    registry = server::Server::Create(log, server::Acceptor(io), {});
    // One API object is shared by all harvesters and update loops, as is the single-threaded
    // background pool below.
    auto api = std::make_shared<NoApi>();
    const std::string rules = Rules(kRulesPerProject);
    for (int i = 0; i < kProjects; ++i) {
      const std::string key = "project-key-" + std::to_string(i);
      std::shared_ptr<router::ProjectRouter> r = router::ProjectRouter::NewRouter(
          key, "/nonexistent", false, 0, log, std::string(32, 'k'));
      r->Update("", rules, /*fromDisk=*/true);
      auto harvester =
          client::NewHarvester("bench", false, log, api, true, background.get_executor());
      harvester->Log(R"({"url":"/p1","statusCode":301})");
      auto loop = client::New({.InstanceName = "bench",
                               .Misconfigured = false,
                               .Logger = log,
                               .ClientApi = api,
                               .Router = r,
                               .Harvester = harvester,
                               .ConfigLogging = std::nullopt,
                               .ConfigLive = std::nullopt,
                               .Executor = background.get_executor()});
      registry->AddAgent(key, std::make_shared<server::Agent>(r, loop, harvester, key));
    }
    // Port 0 lets the system choose a free port, so clients have to ask the listener for its
    // actual address.
    listener = *Listen("127.0.0.1:0");
    metrics = metrics::Server::Create(log, listener, registry, io.get_executor());
    thread = std::thread([this] {
      // Without the guard, run() would return as soon as nothing was pending, and the server would
      // stop answering.
      auto work = asio::make_work_guard(io);
      io.run();
    });
    metrics->Run();
  }

  // The logger, pool and io_context are declared ahead of what uses them. Members are initialized
  // in this order, so they are ready when the constructor body creates the registry and the
  // agents.
  logger::Logger log;
  asio::thread_pool background{1};
  asio::io_context io;
  std::shared_ptr<server::Server> registry;
  std::shared_ptr<Listener> listener;
  std::shared_ptr<metrics::Server> metrics;
  std::thread thread;
};

// The first caller builds the world. The benchmarks call this before their timed loop, so the
// setup is not measured.
World& TheWorld() {
  static World* world = new World();  // lives for the process: 1,000 router threads
  return *world;
}

// A blocking keep-alive client.
class Scraper {
 public:
  explicit Scraper(const std::string& address) : socket_(io_) {
    const auto colon = address.rfind(':');
    socket_.connect(
        asio::ip::tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                                static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // Sends one request and blocks until the whole answer is read, then returns the body size. A
  // null accept leaves the header out. Version 11 is HTTP/1.1, where connections persist by
  // default, so the same socket serves the next call.
  std::size_t Scrape(const char* accept) {
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "bench");
    if (accept != nullptr) req.set(http::field::accept, accept);
    http::write(socket_, req);
    http::response<http::string_body> res;
    http::read(socket_, buffer_, res);
    return res.body().size();
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  // Kept between calls because a read may take in more bytes than one answer holds; what is left
  // over belongs to the next.
  boost::beast::flat_buffer buffer_;
};

void BM_Collect(benchmark::State& state) {
  World& w = TheWorld();
  for (auto _ : state) benchmark::DoNotOptimize(w.metrics->Collect());
  state.counters["projects"] = kProjects;
}
BENCHMARK(BM_Collect)->Unit(benchmark::kMicrosecond);

void BM_EncodeJson(benchmark::State& state) {
  // Collected once outside the loop, so the timing covers the encoding alone.
  auto stats = TheWorld().metrics->Collect();
  std::size_t bytes = 0;
  for (auto _ : state) bytes = metrics::EncodeJson(stats)->size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeJson)->Unit(benchmark::kMicrosecond);

void BM_EncodePrometheus(benchmark::State& state) {
  auto stats = TheWorld().metrics->Collect();
  std::size_t bytes = 0;
  // Unlike in the JSON case, each pass also reads the process figures, so their cost is part of
  // this result.
  for (auto _ : state) {
    bytes =
        metrics::EncodeText(metrics::Format::kPrometheus, stats, metrics::Process().Read())->size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodePrometheus)->Unit(benchmark::kMicrosecond);

// The time a client waits for a whole answer: request written, answer read, on a kept-alive
// loopback connection.
void BM_ScrapeHttp(benchmark::State& state) {
  World& w = TheWorld();
  const char* accept = state.range(0) == 0 ? nullptr : "text/plain; version=0.0.4";
  Scraper scraper(w.listener->LocalAddress());
  std::size_t bytes = 0;
  for (auto _ : state) bytes = scraper.Scrape(accept);
  state.SetLabel(accept == nullptr ? "json" : "prometheus");
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Wall time is used because the answer is produced on the server's thread, and the CPU time of the
// waiting client would leave that work out.
BENCHMARK(BM_ScrapeHttp)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Latency of blocking matches on one project while another thread scrapes without pause (arg 1)
// or while nothing scrapes (arg 0): the endpoint must not hold matches up.
void BM_MatchWhileScraping(benchmark::State& state) {
  World& w = TheWorld();
  // Any key from project-key-0 to project-key-999 would do; at() throws for an unknown one. The
  // request for /p3 hits one of the ten rules.
  std::shared_ptr<server::Agent> agent = w.registry->AgentList().at("project-key-7");
  const std::string request = RequestJson("/p3");
  std::atomic<bool> stop{false};
  std::atomic<long> scrapes{0};
  std::thread scraper;
  if (state.range(0) == 1) {
    // The thread captures locals by reference, so it must be joined before this function returns.
    // It opens its own connection and sends the next scrape as soon as one is answered.
    scraper = std::thread([&] {
      Scraper s(w.listener->LocalAddress());
      while (!stop.load()) {
        s.Scrape(nullptr);
        scrapes.fetch_add(1);
      }
    });
  }
  std::vector<double> micros;
  // Room for 1,048,576 samples up front, so that growing the vector doesn't disturb the loop until
  // that many are taken.
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(agent->MainRouter->MatchActionFromBytes(request));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // A scrape under way still finishes before the thread sees the flag, and joining first makes the
  // scrape count final.
  stop.store(true);
  if (scraper.joinable()) scraper.join();
  std::sort(micros.begin(), micros.end());
  // Positions in the sorted samples: with 200 of them, p50 is index 100 and p99 is index 198.
  // Integer division keeps both below the size.
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["max_us"] = micros.back();
  state.counters["scrapes"] = static_cast<double>(scrapes.load());
  state.SetLabel(state.range(0) == 1 ? "scraping" : "idle endpoint");
}
BENCHMARK(BM_MatchWhileScraping)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
