// Request JSON parsing and path-and-query normalisation: the per-request work before matching.
//
//   cmake --build --preset release -j2 --target request_bench
//   ./build/release/bench/request_bench

#include <benchmark/benchmark.h>

#include <string>

#include "api/rule.h"
#include "http/request.h"
#include "json/json_writer.h"

namespace {

using mavlen::api::RouterConfig;
using mavlen::http::PathAndQueryWithSkipped;
using mavlen::http::Request;

// Times the work done on one HTTP request, parsing its JSON, normalising its path and query, and
// writing it back, with Google Benchmark. The JSON input comes from request_json, so the parser
// reads text that the library's own writer produced. Inputs and configuration are built ahead of
// the timed loops, and results go through DoNotOptimize so that the compiler cannot drop the work.
// The benchmarks share their sample targets, so two that differ in one setting show what that
// setting costs.
constexpr char kPath[] = "/catalog/shoes/running-shoes-1234.html";
constexpr char kPlain[] = "/catalog/shoes/running?size=42&color=blue&sort=price&page=2";
// The path and four parameters of kPlain with three utm_ parameters placed between them, so the
// gap between the two captures is the cost of those extra parameters.
constexpr char kMarketing[] =
    "/catalog/shoes/running?utm_source=newsletter&size=42&utm_medium=email&color=blue"
    "&utm_campaign=spring&sort=price&page=2";

// The headers are fixed, so the length of the text varies only with path_and_query.
std::string request_json(const char* path_and_query) {
  const Request request = Request::from_parts(
      path_and_query, "www.example.com", "https", "GET",
      {{"Host", "www.example.com"},
       {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"},
       {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
       {"Accept-Language", "en-US,en;q=0.5"},
       {"Cookie", "session=0123456789abcdef; theme=dark"}});
  return mavlen::json::to_json(request);
}

void BM_ParseRequestJson(benchmark::State& state, const char* path_and_query) {
  const std::string text = request_json(path_and_query);
  for (auto _ : state) {
    auto request = mavlen::http::parse_request(text);
    benchmark::DoNotOptimize(request);
  }
  // Gives a bytes-per-second figure: 1,000 iterations over a 500-byte text count as 500,000 bytes.
  // The product is unsigned, hence the cast to the signed type.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
// The second argument becomes part of the reported name, BM_ParseRequestJson/plain, and the third
// is passed as path_and_query.
BENCHMARK_CAPTURE(BM_ParseRequestJson, plain, kPlain);
BENCHMARK_CAPTURE(BM_ParseRequestJson, marketing, kMarketing);

void BM_Normalise(benchmark::State& state, const char* path_and_query) {
  const RouterConfig config;
  for (auto _ : state) {
    auto normalised = PathAndQueryWithSkipped::from(config, path_and_query);
    benchmark::DoNotOptimize(normalised);
  }
}
BENCHMARK_CAPTURE(BM_Normalise, path, kPath);
BENCHMARK_CAPTURE(BM_Normalise, plain, kPlain);
BENCHMARK_CAPTURE(BM_Normalise, marketing, kMarketing);

void BM_NormaliseIgnoringCase(benchmark::State& state, const char* path_and_query) {
  RouterConfig config;
  // The one change from the configuration of BM_Normalise, whose marketing capture is the
  // baseline.
  config.ignore_path_and_query_case = true;
  for (auto _ : state) {
    auto normalised = PathAndQueryWithSkipped::from(config, path_and_query);
    benchmark::DoNotOptimize(normalised);
  }
}
BENCHMARK_CAPTURE(BM_NormaliseIgnoringCase, marketing, kMarketing);

void BM_NormaliseKeepingMarketing(benchmark::State& state) {
  RouterConfig config;
  config.ignore_marketing_query_params = false;
  for (auto _ : state) {
    auto normalised = PathAndQueryWithSkipped::from(config, kMarketing);
    benchmark::DoNotOptimize(normalised);
  }
}
BENCHMARK(BM_NormaliseKeepingMarketing);

// What a router does with each request: JSON in, normalised copy for its configuration.
void BM_ParseAndNormalisedFor(benchmark::State& state, const char* path_and_query) {
  const std::string text = request_json(path_and_query);
  // The same settings as in BM_ParseIntoAndNormaliseInto, so the two differ in building new
  // objects against refilling kept ones.
  RouterConfig config;
  config.ignore_header_case = true;
  config.ignore_host_case = true;
  for (auto _ : state) {
    auto request = mavlen::http::parse_request(text);
    auto normalised = request->normalised_for(config);
    benchmark::DoNotOptimize(normalised);
  }
}
BENCHMARK_CAPTURE(BM_ParseAndNormalisedFor, plain, kPlain);
BENCHMARK_CAPTURE(BM_ParseAndNormalisedFor, marketing, kMarketing);

// The same as the module path does it now: the JSON read into a request kept from call to call
// (a connection's), normalised into another kept one (the router's).
void BM_ParseIntoAndNormaliseInto(benchmark::State& state, const char* path_and_query) {
  const std::string text = request_json(path_and_query);
  RouterConfig config;
  config.ignore_header_case = true;
  config.ignore_host_case = true;
  // Both live outside the loop, so each later iteration writes over what the previous one left;
  // declared inside, they would be constructed anew each time.
  Request parsed;
  Request normalised;
  for (auto _ : state) {
    if (!mavlen::http::parse_request_into(text, parsed).ok()) {
      // SkipWithError only marks the run as failed and does not leave the loop, so the break must
      // follow.
      state.SkipWithError("the request JSON does not parse");
      break;
    }
    parsed.normalise_into(config, normalised);
    benchmark::DoNotOptimize(normalised);
  }
}
BENCHMARK_CAPTURE(BM_ParseIntoAndNormaliseInto, path, kPath);
BENCHMARK_CAPTURE(BM_ParseIntoAndNormaliseInto, plain, kPlain);
BENCHMARK_CAPTURE(BM_ParseIntoAndNormaliseInto, marketing, kMarketing);

void BM_WriteRequestJson(benchmark::State& state) {
  // Parsed once, ahead of the loop, so only the writing is timed.
  const auto request = mavlen::http::parse_request(request_json(kMarketing));
  for (auto _ : state) {
    auto text = mavlen::json::to_json(*request);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_WriteRequestJson);

}  // namespace

BENCHMARK_MAIN();
