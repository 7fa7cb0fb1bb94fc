// What one crafted request can make the rule engine spend, against the cost of an ordinary request
// on the same project: the engine's whole part of a request (normalisation, match, action build
// with marker captures), as router_bench measures it.
//
// Paths: projects of 100, 1,000 and 10,000 expression rules (rules whose path has markers), in
// shapes that make a lookup run many expressions over the whole path:
//   family:  "/@lang/catalog/item-N": every rule below one node whose children share no literal
//            head, so each request starting "/en/catalog/" tests every leaf;
//   greedy:  "/docs/@rest/page-N" with rest = "[a-z0-9/-]+": every leaf scans the whole path;
//   any:     "/@rest/page-N" with rest = ".*": the same without a literal head at all;
//   shared:  "/docs/@rest/section-N/@id.html" with id = "[0-9]+": like greedy, but every rule
//            ends in the same literal text (".html"), so that the end of a value tells the rules
//            apart only through the text before the last marker's run;
//   shared-any: the same with id = ".*", whose run can reach back anywhere: nothing at the end
//            of a value tells the rules apart.
// Requests: the path of one rule (ordinary), and paths of 60 B, 1 KiB, 8 KiB and 60 KiB built to
// reach as many leaves as possible and to make each scan the whole path (and, for "hit", to match
// one rule so that its markers are captured from the long path).
//
// Queries: the generated project of router_bench against queries of up to 60 KiB of parameters.
//
// Headers: projects whose rules carry header conditions (N distinct conditions over 20 names, with
// regex, equality and "not" forms), against requests of 8 fields (ordinary), 10,000 distinct small
// fields, 10,000 fields of one name the conditions use, and one 60 KB field of such a name.
//
// Run: build/release/bench/engine_hostile_bench --benchmark_repetitions=3
//      --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "action/action.h"
#include "api/ffi.h"
#include "api/rule.h"
#include "http/request.h"
#include "mavlen/mavlen.h"
#include "router/router.h"
#include "rule_generator.h"

namespace {

using mavlen::router::Router;

constexpr std::uint64_t kCacheSize = 1000;  // the agent's default

enum Shape : int { kFamily = 0, kGreedy = 1, kAny = 2, kShared = 3, kSharedAny = 4 };

mavlen::api::Rule marker_rule(std::size_t i, std::string path, std::string marker,
                              std::string regex) {
  mavlen::api::Rule rule;
  rule.id = "rule-" + std::to_string(i);
  rule.rank = static_cast<std::uint16_t>(i % 1000);
  rule.redirect_code = 301;
  rule.source.path = std::move(path);
  rule.target = "/new/@" + marker;
  rule.markers = std::vector<mavlen::api::Marker>{{std::move(marker), std::move(regex), {}}};
  return rule;
}

mavlen::api::RulesMessage path_rules(Shape shape, std::size_t count) {
  mavlen::api::RulesMessage message;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    switch (shape) {
      case kFamily:
        message.rules.push_back(marker_rule(i, "/@lang/catalog/item-" + n, "lang", "(en|fr|de)"));
        break;
      case kGreedy:
        message.rules.push_back(marker_rule(i, "/docs/@rest/page-" + n, "rest", "[a-z0-9/-]+"));
        break;
      case kAny:
        message.rules.push_back(marker_rule(i, "/@rest/page-" + n, "rest", ".*"));
        break;
      case kShared:
      case kSharedAny: {
        auto rule = marker_rule(i, "/docs/@rest/section-" + n + "/@id.html", "rest", "[a-z0-9/-]+");
        rule.markers->push_back({"id", shape == kShared ? "[0-9]+" : ".*", {}});
        message.rules.push_back(std::move(rule));
        break;
      }
    }
  }
  return message;
}

// A path of `size` bytes for `shape`: the ordinary one (which rule 7 matches) for size 0, else one
// built to be tested by as many nodes as possible, each reading it to its end. For the marker
// shapes it holds "/page-0/page-1/..." for every rule of the project that fits, so that every
// node "/page-<digits>" of the tree matches somewhere in it and every leaf below is tested; it
// ends so that rule 7 matches it when `hit` is set (its marker is then captured from the path).
std::string path_for(Shape shape, std::size_t size, std::size_t count, bool hit) {
  if (shape == kFamily) {
    if (size == 0) {
      return "/en/catalog/item-7";
    }
    std::string path = "/en/catalog/item-";
    path.resize(size, '7');
    return path;
  }
  const std::string head = shape == kAny ? "/a" : "/docs/a";
  const bool sections = shape == kShared || shape == kSharedAny;
  const std::string word = sections ? "/section-" : "/page-";
  const std::string end = sections ? "/1.html" : "";
  const std::string tail = word + (hit ? "7" : "x") + end;
  if (size == 0) {
    return head + word + "7" + end;
  }
  std::string path = head;
  for (std::size_t n = 0; n < count; ++n) {
    const std::string step = word + std::to_string(n);
    if (path.size() + step.size() + tail.size() > size) {
      break;
    }
    path += step;
  }
  while (path.size() + tail.size() < size) {
    path += "/ab";
  }
  path.resize(size - tail.size());
  return path + tail;
}

Router& path_router(Shape shape, std::size_t count) {
  static std::map<std::pair<int, std::size_t>, std::unique_ptr<Router>> routers;
  auto& slot = routers[{shape, count}];
  if (!slot) {
    slot = Router::create("", path_rules(shape, count), kCacheSize);
  }
  return *slot;
}

void run(benchmark::State& state, Router& router, const mavlen::http::Request& request) {
  mavlen::http::Request normalised;
  std::vector<const mavlen::router::Route*> routes;
  mavlen::action::Action action;
  std::size_t found = 0;
  // One request first: the expressions a lookup compiles on its first test of them are compiled
  // once per router, not per request.
  request.normalise_into(router.config(), normalised);
  router.match_normalised(normalised, routes);
  for (auto _ : state) {
    request.normalise_into(router.config(), normalised);
    router.match_normalised(normalised, routes);
    mavlen::action::build_action_into(routes, normalised, action);
    found = routes.size();
    benchmark::DoNotOptimize(action);
  }
  state.counters["routes"] = static_cast<double>(found);
}

// Args: shape, rule count, path size (0: the ordinary path), hit (1: rule 7 matches).
void BM_Path(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const auto count = static_cast<std::size_t>(state.range(1));
  const auto size = static_cast<std::size_t>(state.range(2));
  const bool hit = state.range(3) != 0;
  Router& router = path_router(shape, count);
  const auto request = mavlen::http::Request::from_parts(path_for(shape, size, count, hit),
                                                         "example.com", "https", "GET", {});
  run(state, router, request);
}

void path_args(benchmark::internal::Benchmark* b) {
  for (int shape : {kFamily, kGreedy, kAny, kShared, kSharedAny}) {
    for (int count : {100, 1000, 10000}) {
      for (int size : {0, 60, 1024, 8192, 61440}) {
        b->Args({shape, count, size, 0});
      }
      b->Args({shape, count, 61440, 1});
    }
  }
}
BENCHMARK(BM_Path)->Apply(path_args)->Unit(benchmark::kMicrosecond);

// Long queries against the generated project of router_bench (10,000 rules, a tenth with
// markers, a fifth of the static ones with queries): a static path whose query is `size` bytes of
// distinct parameters in reverse order ("p09999=v&p09998=v&..."), which normalisation decodes,
// sorts and writes back. Size 0: the generator's first static hit (ordinary).
void BM_Query(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  static const mavlen::bench::RuleSet set = mavlen::bench::generate_rules({.count = 10000});
  static const std::unique_ptr<Router> router = Router::create("", set.message, kCacheSize);
  std::string path = set.static_hits.front().path_and_query;
  if (size > 0) {
    path = "/blog/summer-3.html?";
    for (std::size_t n = 99999; path.size() + 9 <= size; --n) {
      path += "p" + std::to_string(n) + "=v&";
    }
    path.resize(size, 'x');
  }
  const auto request = mavlen::http::Request::from_parts(path, "example.com", "https", "GET", {});
  run(state, *router, request);
}
BENCHMARK(BM_Query)->Arg(0)->Arg(1024)->Arg(8192)->Arg(61440)->Unit(benchmark::kMicrosecond);

// Header projects: `count` rules, each with two conditions drawn from 20 header names and the
// condition words, so that there are about `count` distinct conditions.
mavlen::api::RulesMessage header_rules(std::size_t count) {
  static const char* const kWords[] = {"is_equals",        "is_not_equal_to", "contains",
                                       "does_not_contain", "starts_with",     "ends_with",
                                       "match_regex",      "is_defined",      "is_not_defined"};
  mavlen::api::RulesMessage message;
  for (std::size_t i = 0; i < count; ++i) {
    mavlen::api::Rule rule;
    rule.id = "rule-" + std::to_string(i);
    rule.redirect_code = 301;
    rule.source.path = "/landing/" + std::to_string(i);
    rule.target = "/moved/" + std::to_string(i);
    std::vector<mavlen::api::Header> headers;
    for (std::size_t c = 0; c < 2; ++c) {
      const std::size_t k = i * 2 + c;
      const std::string word = kWords[k % 9];
      const std::string name = "X-Cond-" + std::to_string(k % 20);
      if (word == "match_regex") {
        headers.push_back({name, word, "@v"});
        rule.markers =
            std::vector<mavlen::api::Marker>{{"v", "v[0-9]*-" + std::to_string(k) + "(a|b)*$", {}}};
      } else if (word == "is_defined" || word == "is_not_defined") {
        headers.push_back({name + "-" + std::to_string(k), word, std::nullopt});
      } else {
        headers.push_back({name, word, "value-" + std::to_string(k)});
      }
    }
    rule.source.headers = std::move(headers);
    message.rules.push_back(std::move(rule));
  }
  return message;
}

Router& header_router(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<Router>> routers;
  auto& slot = routers[count];
  if (!slot) {
    slot = Router::create("", header_rules(count), kCacheSize);
  }
  return *slot;
}

enum HeaderShape : int { kOrdinary = 0, kDistinct = 1, kSameName = 2, kLongValue = 3 };

std::vector<mavlen::http::Header> headers_for(HeaderShape shape) {
  std::vector<mavlen::http::Header> headers = {
      {"Host", "example.com"},          {"User-Agent", "Mozilla/5.0"},
      {"Accept", "text/html"},          {"Accept-Language", "fr-FR"},
      {"X-Cond-3", "value-3"},          {"X-Cond-6", "v1-6ab"},
      {"Cookie", "session=abc; id=42"}, {"X-Cond-7-7", "1"}};
  if (shape == kOrdinary) {
    return headers;
  }
  if (shape == kLongValue) {
    // One field of a name the conditions use, as long as a head allows, made of the conditions'
    // operands ("value-K", "v<digits>-") in a scattered order.
    std::string value = "v1-";
    for (int k = 0; value.size() < 60000; k = (k * 7919 + 13) % 20000) {
      value += "value-" + std::to_string(k) + "v" + std::to_string(k % 97) + "-";
    }
    value.resize(60000);
    headers.push_back({"X-Cond-6", value});
    return headers;
  }
  // About 6 bytes a field on the wire ("ab:c\r\n"): 10,000 fields fit in 64 KiB.
  for (std::size_t i = 0; i < 10000; ++i) {
    if (shape == kDistinct) {
      headers.push_back({"h" + std::to_string(i), "v"});
    } else {
      headers.push_back({"X-Cond-6", "v"});
    }
  }
  return headers;
}

// Args: rule count, header shape.
void BM_Headers(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto shape = static_cast<HeaderShape>(state.range(1));
  Router& router = header_router(count);
  const auto request = mavlen::http::Request::from_parts("/landing/3", "example.com", "https",
                                                         "GET", headers_for(shape));
  run(state, router, request);
}
BENCHMARK(BM_Headers)
    ->ArgsProduct({{100, 1000, 10000}, {kOrdinary, kDistinct, kSameName, kLongValue}})
    ->Unit(benchmark::kMicrosecond);

// Rules that all match one request and each capture a marker from a header condition's expression:
// the capture reads every field of that name (later ones win), once per matched rule. Args: rule
// count, fields of that name (each of which the conditions find but no capture takes whole).
void BM_HeaderCaptures(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto fields = static_cast<std::size_t>(state.range(1));
  static std::map<std::size_t, std::unique_ptr<Router>> routers;
  auto& router = routers[count];
  if (!router) {
    mavlen::api::RulesMessage message;
    for (std::size_t i = 0; i < count; ++i) {
      mavlen::api::Rule rule;
      rule.id = "rule-" + std::to_string(i);
      rule.source.path = "/h";
      rule.header_filters = std::vector<mavlen::api::HeaderFilter>{{"override", "X-Seen", "@v"}};
      rule.source.headers = std::vector<mavlen::api::Header>{{"X-Id", "match_regex", "@v"}};
      rule.markers =
          std::vector<mavlen::api::Marker>{{"v", "(?:" + std::to_string(i) + ")?[0-9]", {}}};
      message.rules.push_back(std::move(rule));
    }
    router = Router::create("", message, kCacheSize);
  }
  std::vector<mavlen::http::Header> headers;
  for (std::size_t i = 0; i < fields; ++i) headers.push_back({"X-Id", "x1"});
  const auto request =
      mavlen::http::Request::from_parts("/h", "example.com", "https", "GET", headers);
  run(state, *router, request);
}
BENCHMARK(BM_HeaderCaptures)->ArgsProduct({{1, 100}, {1, 10000}})->Unit(benchmark::kMicrosecond);

// The same requests through the C interface as the proxy calls it: the request built from its
// parts and a list of every header field the client sent, then matched into an action.
void BM_HeadersThroughTheInterface(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const auto shape = static_cast<HeaderShape>(state.range(1));
  MAVLEN_Router_Rule* router =
      mavlen_router_create(nullptr, new MAVLEN_RulesMessage{header_rules(count)}, kCacheSize);
  std::deque<std::string> texts;  // stable storage for the C strings
  std::vector<MAVLEN_HeaderMap> fields;
  const auto headers = headers_for(shape);
  fields.reserve(headers.size());
  for (const auto& header : headers) {
    char* name = texts.emplace_back(header.name).data();
    char* value = texts.emplace_back(header.value).data();
    fields.push_back(MAVLEN_HeaderMap{name, value, nullptr});
  }
  for (std::size_t i = 0; i + 1 < fields.size(); ++i) {
    fields[i].next = &fields[i + 1];
  }
  std::size_t redirects = 0;
  for (auto _ : state) {
    MAVLEN_Request* request =
        mavlen_request_create("/landing/3", "example.com", "https", "GET", fields.data());
    MAVLEN_Action* action = mavlen_router_match_action(router, request);
    redirects += mavlen_action_get_status_code(action, 0) == 301 ? 1 : 0;
    mavlen_action_drop(action);
    mavlen_request_drop(request);
  }
  mavlen_router_drop(router);
  if (redirects != static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("the request was not redirected");
  }
}
BENCHMARK(BM_HeadersThroughTheInterface)
    ->ArgsProduct({{100, 1000}, {kOrdinary, kDistinct}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
