/*
 * Builds complete routers from short rule specifications and compares the ids that match returns,
 * order included. Rules become routes under the router's own configuration, are inserted, and may
 * have expressions compiled ahead of time before requests are matched. A scenario table covers the
 * matching rules of the levels, from scheme down to path, and is run with several compile budgets.
 * The remaining tests change a router after it has been built or used, through remove, insert and
 * clone, and check counts, remembered header answers, budget spending and creation from JSON text.
 * Several look into the levels directly, because emptied branches do not show in match results.
 */
#include "router/router.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mavlen/mavlen.h"
#include "router_test_support.h"

namespace mavlen::router {
namespace {

using testing::ids;
using testing::make_request;
using testing::make_rule;
using testing::RequestSpec;
using testing::RuleSpec;

api::Header condition(std::string name, std::string type, std::optional<std::string> value = {}) {
  return api::Header{std::move(name), std::move(type), std::move(value)};
}

api::Marker marker(std::string name, std::string regex) {
  return api::Marker{std::move(name), std::move(regex), std::nullopt};
}

// The configuration is moved into the router, so routes are compiled with router->config() and not
// with the parameter, which may be empty by then. prepare_cache comes last because it works on the
// expressions of routes already inserted; with the default of 0 nothing is compiled ahead of time.
std::unique_ptr<Router> build(const std::vector<RuleSpec>& specs, api::RouterConfig config = {},
                              std::uint64_t cache_size = 0) {
  auto router = std::make_unique<Router>(std::move(config));
  for (const RuleSpec& spec : specs) {
    router->insert(route_from_rule(make_rule(spec), router->config()));
  }
  router->prepare_cache(cache_size);
  return router;
}

// The ids are joined by commas, and an empty text means that nothing may match.
struct Probe {
  RequestSpec request;
  std::string expected;  // matched ids in order
};

struct Scenario {
  std::string name;
  std::vector<RuleSpec> rules;
  // Edits the default configuration; null keeps it.
  void (*configure)(api::RouterConfig&);
  // These run one after another on the same router, so a later probe also shows that an earlier
  // one left nothing behind, such as a remembered header answer.
  std::vector<Probe> probes;
};

class RouterScenarioTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(RouterScenarioTest, MatchesInChainOrder) {
  const Scenario& s = GetParam();
  // With and without ahead-of-time compilation: results must not depend on the cache.
  for (std::uint64_t cache_size : {0u, 1u, 1000u}) {
    // Configuration and router are made anew for each cache size, so expressions compiled for one
    // size cannot help the next.
    api::RouterConfig config;
    if (s.configure != nullptr) {
      s.configure(config);
    }
    auto router = build(s.rules, config, cache_size);
    for (const Probe& probe : s.probes) {
      EXPECT_EQ(ids(router->match(make_request(probe.request))), probe.expected)
          << "path " << probe.request.path << " host " << probe.request.host.value_or("-")
          << " method " << probe.request.method.value_or("-") << " cache " << cache_size;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RouterScenarioTest,
    ::testing::Values(
        Scenario{"SchemesAreExactAndOptional",
                 {{.id = "any", .path = "/a"}, {.id = "https", .path = "/a", .scheme = "https"}},
                 nullptr,
                 {{{.path = "/a", .scheme = "https"}, "any,https"},
                  {{.path = "/a", .scheme = "HTTPS"}, "any"},
                  {{.path = "/a"}, "any"},
                  {{.path = "/a", .scheme = "http"}, "any"}}},
        Scenario{"LiteralHostHidesAnyHost",
                 {{.id = "nohost", .path = "/a"}, {.id = "host", .path = "/a", .host = "h.com"}},
                 nullptr,
                 {{{.path = "/a", .host = "h.com"}, "host"},
                  {{.path = "/a", .host = "other.com"}, "nohost"},
                  {{.path = "/a"}, "nohost"},
                  {{.path = "/a", .host = "H.com"}, "nohost"}}},
        Scenario{"HostPatternHidesOnlyWhenItYieldsRoutes",
                 {{.id = "pattern",
                   .path = "/x",
                   .host = "@sub.example.com",
                   .markers = std::vector<api::Marker>{marker("sub", "[a-z]+")}},
                  {.id = "nohost", .path = "/y"}},
                 nullptr,
                 {{{.path = "/y", .host = "foo.example.com"}, "nohost"},
                  {{.path = "/x", .host = "foo.example.com"}, "pattern"},
                  {{.path = "/x", .host = "foo.example.org"}, ""},
                  {{.path = "/x", .host = "FOO.example.com"}, ""}}},
        Scenario{"HostCaseIgnored",
                 {{.id = "lit", .path = "/", .host = "Example.COM"},
                  {.id = "pat",
                   .path = "/",
                   .host = "@s.Example.COM",
                   .markers = std::vector<api::Marker>{marker("s", "[a-z]+")}}},
                 +[](api::RouterConfig& c) { c.ignore_host_case = true; },
                 {{{.path = "/", .host = "EXAMPLE.com"}, "lit"},
                  {{.path = "/", .host = "WWW.example.COM"}, "pat"}}},
        Scenario{"MethodsDefaultToGetAndAreCaseSensitive",
                 {{.id = "any", .path = "/"},
                  {.id = "pg", .path = "/", .methods = std::vector<std::string>{"POST", "GET"}},
                  {.id = "empty", .path = "/", .methods = std::vector<std::string>{}}},
                 nullptr,
                 {{{.path = "/", .method = "POST"}, "any,empty,pg"},
                  {{.path = "/", .method = "GET"}, "any,empty,pg"},
                  {{.path = "/"}, "any,empty,pg"},
                  {{.path = "/", .method = "get"}, "any,empty"},
                  {{.path = "/", .method = "PUT"}, "any,empty"}}},
        Scenario{"HeaderGroupsInGroupOrder",
                 {{.id = "ab",
                   .path = "/",
                   .headers = std::vector<api::Header>{condition("X-B", "is_defined"),
                                                       condition("x-a", "is_defined")}},
                  {.id = "a1",
                   .path = "/",
                   .headers = std::vector<api::Header>{condition("X-A", "is_defined")}},
                  {.id = "none", .path = "/"},
                  {.id = "a2",
                   .path = "/",
                   .headers = std::vector<api::Header>{condition("x-A", "is_defined"),
                                                       condition("X-a", "is_defined")}},
                  {.id = "dropped",
                   .path = "/",
                   .headers = std::vector<api::Header>{condition("X-Z", "nonsense")}}},
                 nullptr,
                 {{{.path = "/", .headers = {{"x-a", "1"}, {"X-B", "2"}}}, "none,dropped,a1,a2,ab"},
                  {{.path = "/", .headers = {{"X-A", "1"}}}, "none,dropped,a1,a2"},
                  {{.path = "/", .headers = {{"X-B", "1"}}}, "none,dropped"}}},
        Scenario{
            "ValueConditions",
            {{.id = "eq", .headers = std::vector<api::Header>{condition("H", "is_equals", "v")}},
             {.id = "ne",
              .headers = std::vector<api::Header>{condition("H", "is_not_equal_to", "v")}},
             {.id = "undef", .headers = std::vector<api::Header>{condition("H", "is_not_defined")}},
             {.id = "has", .headers = std::vector<api::Header>{condition("H", "contains", "ab")}},
             {.id = "hasnt",
              .headers = std::vector<api::Header>{condition("H", "does_not_contain", "ab")}},
             {.id = "end", .headers = std::vector<api::Header>{condition("H", "ends_with", "z")}},
             {.id = "start",
              .headers = std::vector<api::Header>{condition("H", "starts_with", "x")}},
             {.id = "re",
              .headers = std::vector<api::Header>{condition("H", "match_regex", "@n")},
              .markers = std::vector<api::Marker>{marker("n", "[0-9]{3}")}},
             {.id = "badre",
              .headers = std::vector<api::Header>{condition("H", "match_regex", "@n")},
              .markers = std::vector<api::Marker>{marker("n", "(")}}},
            nullptr,
            {{{.headers = {}}, "undef,ne,hasnt"},
             {{.headers = {{"h", "v"}}}, "eq,hasnt"},
             {{.headers = {{"h", "w"}, {"H", "v"}}}, "eq,hasnt"},
             {{.headers = {{"H", "xabz"}}}, "ne,has,end,start"},
             {{.headers = {{"H", "a123b"}}}, "ne,hasnt,re"}}},
        Scenario{"HeaderCaseIgnored",
                 {{.id = "eq",
                   .headers = std::vector<api::Header>{condition("H", "is_equals", "FooBar")}},
                  {.id = "re",
                   .headers = std::vector<api::Header>{condition("H", "match_regex", "F@x")},
                   .markers = std::vector<api::Marker>{marker("x", "o+")}}},
                 +[](api::RouterConfig& c) { c.ignore_header_case = true; },
                 // Values are lower-cased and the pattern is not: "F" never matches.
                 {{{.headers = {{"H", "FOOBAR"}}}, "eq"}, {{.headers = {{"H", "Foo"}}}, ""}}},
        // Header names compare as the request's own lookup compares them: lower-cased, with
        // non-ASCII names lower-cased in full (the Kelvin sign is a "k"), every field of a name
        // counting, and names of the same length as a condition's name not mistaken for it.
        Scenario{
            "HeaderNamesComparedIgnoringCase",
            {{.id = "kelvin", .headers = std::vector<api::Header>{condition("k", "is_defined")}},
             {.id = "accent",
              .headers = std::vector<api::Header>{condition("X-\xC3\x89", "is_equals", "2")}},
             {.id = "many",
              .headers = std::vector<api::Header>{condition("X-M", "is_equals", "3"),
                                                  condition("x-m", "does_not_contain", "9")}},
             {.id = "absent",
              .headers = std::vector<api::Header>{condition("X-Long", "is_not_defined")}}},
            nullptr,
            {{{.headers = {{"\xE2\x84\xAA", "1"}}}, "kelvin,absent"},
             {{.headers = {{"x-\xC3\xA9", "2"}, {"X-N", "3"}}}, "absent,accent"},
             {{.headers = {{"X-M", "1"}, {"x-m", "3"}, {"X-m", "4"}}}, "absent,many"},
             {{.headers = {{"X-M", "3"}, {"X-M", "9"}, {"X-LONg", ""}}}, ""},
             {{.headers = {{"X-Lonh", "1"}, {"X-N", "3"}, {"K", "1"}}}, "kelvin,absent"}}},
        Scenario{"StaticPathWithQueryAndMarketingParameter",
                 {{.id = "q", .path = "/a", .query = "b=1"}, {.id = "plain", .path = "/a"}},
                 nullptr,
                 {{{.path = "/a?b=1&utm_source=x"}, "q"},
                  {{.path = "/a?utm_source=x"}, "plain"},
                  {{.path = "/a?B=1"}, ""},
                  {{.path = "/A?b=1"}, ""}}},
        Scenario{"PathAndQueryCaseIgnored",
                 {{.id = "q", .path = "/a", .query = "b=1"},
                  {.id = "m",
                   .path = "/P/@id",
                   .markers = std::vector<api::Marker>{marker("id", "[a-z]+")}}},
                 +[](api::RouterConfig& c) { c.ignore_path_and_query_case = true; },
                 {{{.path = "/A?B=1"}, "q"}, {{.path = "/p/ABC"}, "m"}}},
        Scenario{"MarketingParametersKeptWhenNotIgnored",
                 {{.id = "q", .path = "/a", .query = "b=2&a=1"}},
                 +[](api::RouterConfig& c) { c.ignore_marketing_query_params = false; },
                 {{{.path = "/a?a=1&b=2"}, "q"}, {{.path = "/a?b=2&a=1"}, ""}}},
        Scenario{
            "PatternsBeforeLiterals",
            {{.id = "lit", .path = "/p/42"},
             {.id = "num",
              .path = "/p/@id",
              .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}},
             {.id = "any", .path = "/p/@x", .markers = std::vector<api::Marker>{marker("x", ".*")}},
             {.id = "num2",
              .path = "/p/@id",
              .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}},
             {.id = "utf", .path = "/café"},
             {.id = "utfm", .path = "/@w", .markers = std::vector<api::Marker>{marker("w", "é+")}}},
            nullptr,
            {{{.path = "/p/42"}, "any,num,num2,lit"},
             {{.path = "/p/abc"}, "any"},
             {{.path = "/café"}, "utf"},
             {{.path = "/é"}, "utfm"},
             // The encoded expression repeats its last byte, not the character.
             {{.path = "/éé"}, ""}}},
        Scenario{"NothingMatches", {}, nullptr, {{{.path = "/", .host = "h", .scheme = "s"}, ""}}}),
    [](const auto& info) { return info.param.name; });

TEST(RouterTest, LenCountsRulesNotBranches) {
  auto router = build({{.id = "a", .methods = std::vector<std::string>{"GET", "POST", "PUT"}},
                       {.id = "b", .path = "/b"},
                       {.id = "c", .path = "/b"}});
  EXPECT_EQ(router->len(), 3u);
  const auto& methods = router->matcher().any_scheme().any_host().methods();
  // Rule "a" is stored once under each of its three methods, and "b" and "c" under none. Adding up
  // the branches would give 5 where len must say 3.
  EXPECT_EQ(methods.size(), 3u);
  EXPECT_EQ(router->matcher().any_scheme().any_host().len(), 3u);
}

TEST(RouterTest, RemoveTakesRuleOutOfEveryMethodBranch) {
  auto router = build({{.id = "a", .methods = std::vector<std::string>{"GET", "POST"}},
                       {.id = "b", .methods = std::vector<std::string>{"POST"}}});
  router->remove("a");
  EXPECT_EQ(router->len(), 1u);
  EXPECT_EQ(ids(router->match(make_request({.method = "GET"}))), "");
  EXPECT_EQ(ids(router->match(make_request({.method = "POST"}))), "b");
  const auto& methods = router->matcher().any_scheme().any_host().methods();
  // Rule "a" was the only one under GET, so that branch must go with it, while POST stays for "b".
  EXPECT_EQ(methods.size(), 1u);
  EXPECT_TRUE(methods.contains("POST"));
}

TEST(RouterTest, RemovePrunesEmptiedBranches) {
  auto router = build({{.id = "lit", .path = "/a", .host = "h", .scheme = "https"},
                       {.id = "pat",
                        .path = "/p/@id",
                        .host = "h",
                        .scheme = "https",
                        .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}},
                       {.id = "keep", .path = "/k", .scheme = "https"},
                       {.id = "grp",
                        .path = "/g",
                        .headers = std::vector<api::Header>{condition("X", "is_defined")}}});
  router->remove("lit");
  // This is a reference into the scheme map. It stays usable while "keep" holds the https branch
  // in place, and must not be touched after that rule is removed, because the branch is then
  // erased.
  const auto& host_level = router->matcher().schemes().at("https");
  // Rules "lit" and "pat" share the branch of host "h", so it has to outlive the first removal
  // with one rule left in it.
  EXPECT_EQ(host_level.static_hosts().at("h").len(), 1u);
  router->remove("pat");
  // With "pat" gone the host branch is empty and is erased, but https itself remains because
  // "keep" has no host and sits beside it.
  EXPECT_TRUE(host_level.static_hosts().empty());
  EXPECT_EQ(host_level.len(), 1u);
  router->remove("keep");
  EXPECT_TRUE(router->matcher().schemes().empty());
  // An emptied header group stays, empty.
  router->remove("grp");
  // The rule "grp" names no scheme, host or method, so its header group is found along the
  // branches for any value.
  const auto& headers = router->matcher().any_scheme().any_host().any_method();
  EXPECT_EQ(headers.condition_groups().size(), 1u);
  EXPECT_TRUE(headers.condition_groups().begin()->second.branch.is_empty());
  EXPECT_EQ(router->len(), 0u);
  // Removing an id that is not there must leave the count alone; len is already 0 here, so a blind
  // decrement would wrap around if the count is unsigned.
  router->remove("unknown");
  EXPECT_EQ(router->len(), 0u);
  // The request satisfies the condition of the group that stayed, so this also shows that an empty
  // group yields nothing.
  EXPECT_EQ(ids(router->match(make_request({.path = "/g", .headers = {{"X", "1"}}}))), "");
}

TEST(RouterTest, RemoveFromHostTreeAndPathTree) {
  auto router = build(
      {{.id = "h",
        .path = "/x",
        .host = "@s.example.com",
        .markers = std::vector<api::Marker>{marker("s", "[a-z]+")}},
       {.id = "p", .path = "/p/@id", .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}}});
  router->remove("h");
  // A host pattern is kept in a tree and not in the map of literal hosts, so its removal is
  // checked there. The path pattern removed next is checked through matching and the count.
  EXPECT_TRUE(router->matcher().any_scheme().regex_tree_rule().is_empty());
  EXPECT_EQ(ids(router->match(make_request({.path = "/x", .host = "a.example.com"}))), "");
  router->remove("p");
  EXPECT_EQ(ids(router->match(make_request({.path = "/p/1"}))), "");
  EXPECT_EQ(router->len(), 0u);
}

TEST(RouterTest, ChangesAfterMatchingAreSeenByLaterMatches) {
  // Lookups build indexes over literal paths and tree children; every later change must show.
  auto router = build(
      {{.id = "a", .path = "/a"},
       {.id = "b", .path = "/b"},
       {.id = "p", .path = "/p/@id", .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}}});
  auto add = [&](const RuleSpec& spec) {
    router->insert(route_from_rule(make_rule(spec), router->config()));
  };
  // The matches before the first removal are part of the test: without them no lookup would have
  // happened yet, and an outdated index could not show.
  EXPECT_EQ(ids(router->match(make_request({.path = "/a"}))), "a");
  EXPECT_EQ(ids(router->match(make_request({.path = "/p/1"}))), "p");
  router->remove("a");
  EXPECT_EQ(ids(router->match(make_request({.path = "/a"}))), "");
  EXPECT_EQ(ids(router->match(make_request({.path = "/b"}))), "b");
  add({.id = "a2", .path = "/a"});
  // The path "/b" already has a rule, so this one joins it, and both are returned in insertion
  // order.
  add({.id = "b2", .path = "/b"});
  add({.id = "c", .path = "/c"});
  // This pattern shares the beginning "/p/" with "p", so it changes a tree that has already
  // answered a request. The digits of "p" cannot take "x1" and "q" demands the "x", so each of the
  // two requests below finds exactly one rule.
  add({.id = "q", .path = "/p/x@id", .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}});
  EXPECT_EQ(ids(router->match(make_request({.path = "/a"}))), "a2");
  EXPECT_EQ(ids(router->match(make_request({.path = "/b"}))), "b,b2");
  EXPECT_EQ(ids(router->match(make_request({.path = "/c"}))), "c");
  EXPECT_EQ(ids(router->match(make_request({.path = "/p/x1"}))), "q");
  EXPECT_EQ(ids(router->match(make_request({.path = "/p/1"}))), "p");
  // The clone is taken from a router that has already matched requests. Removing from the copy
  // must neither be hidden by lookups made earlier nor reach back into the original.
  auto copy = router->clone();
  copy->remove("c");
  copy->remove("p");
  EXPECT_EQ(ids(copy->match(make_request({.path = "/c"}))), "");
  EXPECT_EQ(ids(copy->match(make_request({.path = "/p/1"}))), "");
  EXPECT_EQ(ids(router->match(make_request({.path = "/c"}))), "c");
  EXPECT_EQ(ids(router->match(make_request({.path = "/p/1"}))), "p");
}

TEST(RouterTest, CloneIsIndependent) {
  auto original = build(
      {{.id = "a", .path = "/a"},
       {.id = "p", .path = "/p/@id", .markers = std::vector<api::Marker>{marker("id", "[0-9]+")}},
       {.id = "h",
        .path = "/h",
        .headers = std::vector<api::Header>{condition("X", "is_equals", "1")}}},
      {}, 10);
  // The original was built with a budget of 10, so the clone is taken from a router whose pattern
  // may already be compiled.
  auto copy = original->clone();
  copy->remove("a");
  copy->remove("p");
  // The new rule takes the path that "a" had, so the same request tells the two routers apart: "a"
  // from the original, "new" from the copy.
  copy->insert(route_from_rule(make_rule({.id = "new", .path = "/a"}), copy->config()));
  EXPECT_EQ(ids(original->match(make_request({.path = "/a"}))), "a");
  EXPECT_EQ(ids(original->match(make_request({.path = "/p/7"}))), "p");
  EXPECT_EQ(ids(copy->match(make_request({.path = "/a"}))), "new");
  EXPECT_EQ(ids(copy->match(make_request({.path = "/p/7"}))), "");
  EXPECT_EQ(ids(copy->match(make_request({.path = "/h", .headers = {{"x", "1"}}}))), "h");
  EXPECT_EQ(original->len(), 3u);
  // Three rules less the two removed plus the one inserted.
  EXPECT_EQ(copy->len(), 2u);
  // The copy has to answer a header condition after the original is destroyed, which fails if its
  // routes or conditions still point into the original.
  original.reset();
  EXPECT_EQ(ids(copy->match(make_request({.path = "/h", .headers = {{"x", "1"}}}))), "h");
}

TEST(RouterTest, HeaderConditionMemoAnswersEachConditionOnce) {
  auto router =
      build({{.id = "a", .headers = std::vector<api::Header>{condition("A", "is_defined")}},
             {.id = "ab",
              .headers = std::vector<api::Header>{condition("A", "is_defined"),
                                                  condition("B", "is_defined")}},
             {.id = "get_a",
              .methods = std::vector<std::string>{"GET"},
              .headers = std::vector<api::Header>{condition("a", "is_defined")}}});
  // Conditions are numbered from 0 in the order they were first added, so "A" is 0 and "B" is 1.
  // The rule "get_a" spells the name in lower case and still shares number 0.
  auto& conditions = router->header_conditions();
  // One table for the whole router: "A" from two method branches is one condition.
  ASSERT_EQ(conditions.size(), 2u);
  EXPECT_EQ(ids(router->match(make_request({.headers = {{"B", "1"}}}))), "");
  // The group {A, B} was abandoned at A: B was never evaluated.
  EXPECT_EQ(conditions.remembered(0), false);
  // An empty optional means not evaluated during this request, as distinct from a remembered
  // false.
  EXPECT_EQ(conditions.remembered(1), std::nullopt);
  // Within one request a remembered result is reused, not evaluated again.
  const http::Request with_a = make_request({.headers = {{"A", "1"}}});
  // The request does carry "A", but the false remembered from the previous match is returned
  // because no new request was begun. This shows that the table goes by begin_request and not by
  // the request object it is handed.
  EXPECT_FALSE(conditions.holds(0, with_a));
  // Forgets the remembered answers, so the next call reads the headers of with_a and finds the
  // field. Leaving this out before a new request would answer it from the old one.
  conditions.begin_request();
  EXPECT_TRUE(conditions.holds(0, with_a));
  EXPECT_EQ(ids(router->match(with_a)), "a,get_a");
}

// Header groups are walked from a list kept beside them: groups added after requests were
// matched (and an emptied one) are seen by the next request, in group order.
TEST(RouterTest, HeaderGroupsAddedAfterMatchingAreMatched) {
  auto router =
      build({{.id = "b", .headers = std::vector<api::Header>{condition("B", "is_defined")}}});
  // It satisfies all the conditions used below, so a missing id can only mean that its group was
  // not walked or was emptied.
  const http::Request request = make_request({.headers = {{"A", "1"}, {"B", "1"}, {"C", "1"}}});
  // Matching once before the inserts is essential, because the list of groups is then already in
  // use when new groups arrive.
  EXPECT_EQ(ids(router->match(request)), "b");
  for (const RuleSpec& spec :
       {RuleSpec{.id = "c", .headers = std::vector<api::Header>{condition("C", "is_defined")}},
        RuleSpec{.id = "a", .headers = std::vector<api::Header>{condition("A", "is_defined")}},
        RuleSpec{.id = "b2", .headers = std::vector<api::Header>{condition("B", "is_defined")}}}) {
    router->insert(route_from_rule(make_rule(spec), router->config()));
  }
  // Insertion order was b, c, a, b2. The result follows the order of the groups, and b2 comes
  // right after b because both belong to the same group.
  EXPECT_EQ(ids(router->match(request)), "a,b,b2,c");
  // The group on "B" is emptied only by the second removal; after that the request still satisfies
  // its condition but gets nothing from it.
  router->remove("b");
  router->remove("b2");
  EXPECT_EQ(ids(router->match(request)), "a,c");
}

// Which tree expressions of the any-everything path tree the cache step compiled.
std::vector<bool> compiled_level_one(Router& router) {
  // Rules that name no scheme, host, method or header all end up in this one path tree, which is
  // why the rules given to this helper must be of that kind.
  const auto& tree =
      router.matcher().any_scheme().any_host().any_method().any_header().regex_tree_rule();
  std::vector<bool> out;
  // One flag for each child directly below the root, in the order of the children; deeper nodes
  // are not looked at.
  for (const auto* child : tree.root().children()) {
    out.push_back(child->has_compiled_expression());
  }
  return out;
}

// The two nodes below the root cost one unit each, so a budget of 1 reaches only the first, "/",
// and a budget of 2 covers both. The budget decides what is compiled in advance and never what
// matches, so the request must find "b" in all three cases.
TEST(RouterTest, CacheBudgets) {
  const std::vector<RuleSpec> rules = {
      {.id = "a", .path = "/a/@x", .markers = std::vector<api::Marker>{marker("x", "[0-9]+")}},
      {.id = "b", .path = "/b/@x", .markers = std::vector<api::Marker>{marker("x", "[0-9]+")}},
      {.id = "c", .path = "@x", .markers = std::vector<api::Marker>{marker("x", "[0-9]+")}}};
  struct Case {
    std::uint64_t budget;
    std::vector<bool> expected;
  };
  // "/a/..." and "/b/..." share the node "/"; "(?:[0-9]+)" is a leaf of its own.
  for (const Case& c : {Case{0, {false, false}}, Case{1, {true, false}}, Case{2, {true, true}}}) {
    auto router = build(rules, {}, c.budget);
    EXPECT_EQ(compiled_level_one(*router), c.expected) << "budget " << c.budget;
    EXPECT_EQ(ids(router->match(make_request({.path = "/b/12"}))), "b");
  }
}

TEST(RouterTest, CacheStepSpendsBudgetPerLevel) {
  auto router = build(
      {{.id = "a", .path = "/a/@x", .markers = std::vector<api::Marker>{marker("x", "[0-9]+")}},
       {.id = "b", .path = "/b/@x", .markers = std::vector<api::Marker>{marker("x", "[0-9]+")}}});
  // Level 0 is the root: nothing to compile. Level 1: node "/". Level 2: the nodes "/a/" and
  // "/b/"... each a leaf here.
  EXPECT_EQ(router->cache(10, 0), 10u);
  // The result is what remains of the budget passed in, and each call brings a budget of its own:
  // 10 - 1 = 9 for the single node here, then 10 - 2 = 8 for the two nodes one level down, not 7.
  EXPECT_EQ(router->cache(10, 1), 9u);
  EXPECT_EQ(router->cache(10, 2), 8u);
  // Level 2 does have expressions, but with nothing to spend the result has to stay 0 and not wrap
  // below it.
  EXPECT_EQ(router->cache(0, 2), 0u);
}

// Collects log records for as long as it lives. The callback is registered for the library as a
// whole and holds the address of this object, so an instance must be created before the call whose
// messages are wanted, must stay where it is, and should not overlap with another one, since
// either destructor clears the callback.
struct LogCapture {
  LogCapture() { mavlen_set_log_callback(&collect, this); }
  ~LogCapture() { mavlen_set_log_callback(nullptr, nullptr); }
  // The callback is a plain function pointer, so this is static and gets its object back through
  // user_data, the pointer registered in the constructor.
  static void collect(char* text, void* user_data, int16_t /*level*/) {
    static_cast<LogCapture*>(user_data)->records.emplace_back(text);
    // The receiver owns the text and has to free it. The line above has copied it into a string
    // first, so the record stays valid afterwards.
    std::free(text);
  }
  std::vector<std::string> records;
};

// An empty text quietly means the default configuration, while a text that cannot be read is
// logged once and also leads to the defaults. Creation must hand back a router in all cases.
TEST(RouterCreateTest, ConfigurationTexts) {
  struct Case {
    std::string json;
    bool logged;
    bool ignore_host_case;
  };
  const std::string full =
      R"({"ignore_header_case":false,"ignore_host_case":true,"ignore_path_and_query_case":false,)"
      R"("ignore_marketing_query_params":true,"marketing_query_params":["a"],)"
      R"("pass_marketing_query_params_to_target":true})";
  // Valid JSON with keys left out is still an error, and nothing of it is kept: ignore_host_case
  // ends up false although the text sets it to true.
  const std::string partial = R"({"ignore_host_case":true})";
  for (const Case& c : {Case{"", false, false}, Case{full, false, true}, Case{partial, true, false},
                        Case{"{not json", true, false}}) {
    // Declared inside the loop and ahead of the router, so each case counts only its own records
    // and none from creation is missed.
    LogCapture log;
    auto router = Router::create(c.json, std::nullopt, 1000);
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->config().ignore_host_case, c.ignore_host_case) << c.json;
    if (c.logged) {
      // ASSERT stops the test if there is no record, since the next line reads the first one.
      ASSERT_EQ(log.records.size(), 1u) << c.json;
      EXPECT_TRUE(log.records[0].starts_with("ERROR - Unable to deserialize router config: "))
          << log.records[0];
      // Comparing the whole configuration shows that no single setting from the rejected text
      // slipped through.
      EXPECT_EQ(router->config(), api::RouterConfig{});
    } else {
      EXPECT_TRUE(log.records.empty()) << c.json;
    }
    EXPECT_EQ(router->len(), 0u);
  }
}

// The rules are written in upper case and requested in lower case, and the other way round for
// "/b". They match only if the routes were compiled with the configuration from the text, because
// the defaults compare case.
TEST(RouterCreateTest, CompilesRulesWithTheParsedConfiguration) {
  api::RulesMessage rules;
  rules.rules.push_back(make_rule({.id = "r", .path = "/A", .host = "H"}));
  rules.rules.push_back(make_rule({.id = "r2", .path = "/b"}));
  const std::string config =
      R"({"ignore_header_case":false,"ignore_host_case":true,"ignore_path_and_query_case":true,)"
      R"("ignore_marketing_query_params":true,"marketing_query_params":[],)"
      R"("pass_marketing_query_params_to_target":true})";
  auto router = Router::create(config, rules, 0);
  EXPECT_EQ(router->len(), 2u);
  EXPECT_EQ(ids(router->match(make_request({.path = "/a", .host = "h"}))), "r");
  EXPECT_EQ(ids(router->match(make_request({.path = "/B"}))), "r2");
}

TEST(RouterCreateTest, StrangeRulesNeverBreakCompilationOrMatching) {
  api::RulesMessage rules;
  // Ten thousand markers, m0 to m9999, where many names are the beginning of others, such as m9,
  // m99 and m999 for m9999.
  std::vector<api::Marker> many;
  for (int i = 0; i < 10000; ++i) {
    many.push_back(marker("m" + std::to_string(i), "[a-z]"));
  }
  rules.rules.push_back(make_rule({.id = "", .path = ""}));
  rules.rules.push_back(make_rule({.id = "unused", .path = "/u", .markers = many}));
  // The longest name has to win: were "@m9" replaced first, the literal "999" would remain behind
  // it and the request "/b/c" below could not match.
  rules.rules.push_back(make_rule({.id = "many", .path = "/@m9999/@m1", .markers = many}));
  // The expression "(" does not compile, so this rule can never match, but it must neither stop
  // the router from being created nor disturb the other rules.
  rules.rules.push_back(make_rule({.id = "bad",
                                   .path = "/@x",
                                   .host = "@x",
                                   .markers = std::vector<api::Marker>{marker("x", "(")}}));
  // The name "x" is defined twice. The request "/d/1/2" below matches only if the first
  // definition, the digits, is used in both places.
  rules.rules.push_back(
      make_rule({.id = "dup",
                 .path = "/d/@x/@x",
                 .markers = std::vector<api::Marker>{marker("x", "[0-9]"), marker("x", "[a-z]")}}));
  // Each name begins with the one before it. Replacing "@a" everywhere first would turn the path
  // into "/11b1bc", whereas whole names give "/123", the request used below.
  rules.rules.push_back(make_rule({.id = "pre",
                                   .path = "/@a@ab@abc",
                                   .markers = std::vector<api::Marker>{
                                       marker("a", "1"), marker("ab", "2"), marker("abc", "3")}}));
  rules.rules.push_back(make_rule({.id = "esc", .path = "/x\\", .query = "\\=%"}));
  // An empty host must not be taken for a literal one: the request below comes with host "x" and
  // still has to find this rule.
  rules.rules.push_back(make_rule({.id = "emptyhost", .path = "/e", .host = "", .scheme = ""}));
  for (int i = 0; i < 50; ++i) {
    rules.rules.push_back(make_rule({.id = "same", .path = "/same"}));
  }
  LogCapture log;
  auto router = Router::create("", rules, 3);
  // Rules that can never match and rules that share an id are counted like the others.
  EXPECT_EQ(router->len(), rules.rules.size());
  EXPECT_EQ(ids(router->match(make_request({.path = "/u"}))), "unused");
  EXPECT_EQ(ids(router->match(make_request({.path = "/b/c"}))), "many");
  EXPECT_EQ(ids(router->match(make_request({.path = "/d/1/2"}))), "dup");
  EXPECT_EQ(ids(router->match(make_request({.path = "/123"}))), "pre");
  EXPECT_EQ(ids(router->match(make_request({.path = "/e", .host = "x"}))), "emptyhost");
  EXPECT_EQ(router->match(make_request({.path = "/same"})).size(), 50u);
  // The request spells out the text of the broken expression for both host and path, which shows
  // that "(" is not used as literal text once it fails to compile.
  EXPECT_TRUE(router->match(make_request({.path = "/(", .host = "("})).empty());
  // Looked up only after all the matching, because with a budget of 3 a broken expression may
  // first be compiled when a request reaches it. The test asks for at least one such record and
  // leaves the number open.
  bool regex_logged = false;
  for (const std::string& record : log.records) {
    regex_logged = regex_logged || record.find("Cannot create regex: ") != std::string::npos;
  }
  EXPECT_TRUE(regex_logged);
  // A single call takes all fifty routes with this id out of matching, while len goes down by one;
  // both results are pinned here.
  router->remove("same");
  EXPECT_EQ(router->len(), rules.rules.size() - 1);
  EXPECT_TRUE(router->match(make_request({.path = "/same"})).empty());
}

}  // namespace
}  // namespace mavlen::router
