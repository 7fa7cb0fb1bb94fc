#include "action/marker_values.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "api/rule.h"
#include "http/request.h"
#include "router/route.h"

namespace mavlen::action {
namespace {

// The marker values as the plain reading gives them: path, host, then every regular-expression
// condition over every field of its exact name, in order, later values replacing earlier ones.
router::MarkerValues read_every_field(const router::Route& route, const http::Request& request) {
  router::MarkerValues values =
      router::capture(route.path_and_query, request.path_and_query_skipped.path_and_query);
  if (route.host && request.host) {
    for (auto& [name, value] : router::capture(*route.host, *request.host)) values[name] = value;
  }
  for (const router::RouteHeader& condition : route.headers) {
    if (condition.kind.type != router::RouteHeaderKind::Type::MatchRegex || !condition.kind.regex) {
      continue;
    }
    for (const http::Header& header : request.headers) {
      if (header.name != condition.name) continue;
      for (auto& [name, value] : router::capture(*condition.kind.regex, header.value)) {
        values[name] = value;
      }
    }
  }
  return values;
}

// With the index made for all matched routes (many fields of a name) or without it (few fields),
// every route's values are those of reading every field: expressions with optional and nested
// named groups, case flags, exact field names, several conditions on one name, expressions that do
// not compile, values that the conditions find but do not match whole.
TEST(CollectMarkerValues, AgreesWithReadingEveryField) {
  const std::vector<std::string> expressions = {
      "[0-9]+", "(?P<inner>[a-z])?[0-9]*", "[a-z]+", ".*", "k", "(a|b)", "x)(", "[^-]+"};
  const std::vector<std::string> sources = {"@m", "id-@m", "@m-@n", "@n", "v@m$"};
  const std::vector<std::string> names = {"X-A", "x-a", "X-B"};
  const std::vector<std::string> pieces = {"1", "a", "K", "id-", "-", "b", "7", "x", "\xC3\xA9"};
  std::mt19937 random(11);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::size_t captured = 0;
  for (int round = 0; round < 200; ++round) {
    api::RouterConfig config;
    config.ignore_header_case = round % 3 == 0;
    std::vector<router::Route> routes;
    for (int r = 0; r < 12; ++r) {
      api::Rule rule;
      rule.id = "r" + std::to_string(r);
      rule.source.path = "/t";
      std::vector<api::Header> headers;
      for (int c = static_cast<int>(random() % 3); c >= 0; --c) {
        headers.push_back({pick(names), "match_regex", pick(sources)});
      }
      rule.source.headers = headers;
      rule.markers =
          std::vector<api::Marker>{{"m", pick(expressions), {}}, {"n", pick(expressions), {}}};
      routes.push_back(router::route_from_rule(std::move(rule), config));
    }
    std::vector<const router::Route*> matched;
    for (const router::Route& route : routes) matched.push_back(&route);
    std::vector<http::Header> fields = {{"Host", "example.com"}};
    const int count = round % 2 == 0 ? 5 : 40;
    for (int i = 0; i < count; ++i) {
      std::string value;
      for (int k = static_cast<int>(random() % 4); k > 0; --k) value += pick(pieces);
      fields.push_back({pick(names), value});
    }
    const auto request = http::Request::from_parts("/t", "example.com", "https", "GET", fields)
                             .normalised_for(config);
    const HeaderCaptureIndex index(matched, request);
    for (const router::Route& route : routes) {
      const router::MarkerValues expected = read_every_field(route, request);
      captured += expected.size();
      ASSERT_EQ(collect_marker_values(route, request, &index), expected) << "round " << round;
      ASSERT_EQ(collect_marker_values(route, request, nullptr), expected) << "round " << round;
    }
  }
  EXPECT_GT(captured, 1000U);
}

// The index covers a name only once it has many fields, and then tells where each expression's
// last whole match ends.
TEST(CollectMarkerValues, TheIndexSkipsTheFieldsAfterTheLastWholeMatch) {
  api::Rule rule;
  rule.id = "r";
  rule.source.path = "/t";
  rule.source.headers = std::vector<api::Header>{{"X-Id", "match_regex", "@v"}};
  rule.markers = std::vector<api::Marker>{{"v", "[0-9]+", {}}};
  const router::Route route = router::route_from_rule(std::move(rule), api::RouterConfig{});
  const std::vector<const router::Route*> matched = {&route};
  ASSERT_TRUE(route.headers.at(0).kind.regex);
  const router::MarkerString& regex = *route.headers.at(0).kind.regex;

  std::vector<http::Header> fields = {{"X-Id", "12"}, {"X-Id", "34"}};
  for (int i = 0; i < 30; ++i) fields.push_back({"X-Id", "x" + std::to_string(i)});
  const auto many = http::Request::from_parts("/t", "example.com", "https", "GET", fields);
  const HeaderCaptureIndex index(matched, many);
  EXPECT_EQ(index.end_of_whole_matches(regex), 2U);
  EXPECT_EQ(collect_marker_values(route, many, &index), (router::MarkerValues{{"v", "34"}}));

  fields.resize(10);
  const auto few = http::Request::from_parts("/t", "example.com", "https", "GET", fields);
  EXPECT_EQ(HeaderCaptureIndex(matched, few).end_of_whole_matches(regex), std::nullopt);
}

// Under ignored header case the index matches whole values with the capture's case folding.
TEST(CollectMarkerValues, TheIndexFoldsCaseAsTheCaptureDoes) {
  api::RouterConfig config;
  config.ignore_header_case = true;
  api::Rule rule;
  rule.id = "r";
  rule.source.path = "/t";
  rule.source.headers = std::vector<api::Header>{{"X-Id", "match_regex", "id-@v"}};
  rule.markers = std::vector<api::Marker>{{"v", "[a-z]+", {}}};
  const router::Route route = router::route_from_rule(std::move(rule), config);
  const std::vector<const router::Route*> matched = {&route};
  std::vector<http::Header> fields = {{"X-Id", "id-abc"}, {"X-Id", "ID-KLM"}};
  for (int i = 0; i < 30; ++i) fields.push_back({"X-Id", "id-" + std::to_string(i)});
  const auto request = http::Request::from_parts("/t", "example.com", "https", "GET", fields);
  const HeaderCaptureIndex index(matched, request);
  EXPECT_EQ(collect_marker_values(route, request, &index), (router::MarkerValues{{"v", "KLM"}}));
}

}  // namespace
}  // namespace mavlen::action
