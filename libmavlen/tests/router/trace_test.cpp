/*
 * Checks the record a router produces of how it routed a request: the comparisons made, the
 * branches entered, the routes reached and the steps that led to the action. Most tests build a
 * router from rule specs, trace one request and flatten the decision tree into indented text,
 * which is compared whole with the expected outline. Other tests compare the JSON form, look at
 * single entries or feed hand-made trees to the route collectors. Routers are set up in a fixed
 * order: routes are inserted first, then the cache is prepared, and only then is a request traced.
 */
#include "router/trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "json/json_writer.h"
#include "router/router.h"
#include "router_test_support.h"

namespace mavlen::router {
namespace {

using testing::make_request;
using testing::make_rule;
using testing::RequestSpec;
using testing::RuleSpec;

// The defaults give a router with the standard configuration and a cache size of 0; prepare_cache
// is called in that case too, so both variants go through the same setup.
std::unique_ptr<Router> build(const std::vector<RuleSpec>& specs, api::RouterConfig config = {},
                              std::uint64_t cache_size = 0) {
  auto router = std::make_unique<Router>(std::move(config));
  for (const RuleSpec& spec : specs) {
    // The configuration is read back from the router because the local one has been moved from. It
    // also means routes are derived under the same settings the router itself uses.
    router->insert(route_from_rule(make_rule(spec), router->config()));
  }
  router->prepare_cache(cache_size);
  return router;
}

// Leave the value out for kinds that compare nothing, such as is_defined; the outline then shows
// an empty operand, as in "a:is_defined=->false".
api::Header condition(std::string name, std::string type, std::optional<std::string> value = {}) {
  return api::Header{std::move(name), std::move(type), std::move(value)};
}

// The dash marks an entry that had no key to compare with, so "method(GET>-)" can be told apart
// from "method(GET>GET)".
std::string opt(const std::optional<std::string>& text) { return text ? *text : "-"; }

// One line per decision, indented by depth:
//   type(request>against) ME count        M/m matched or not, E/e executed or not
// regex decisions show (request~against), literal paths (request), header groups their
// conditions as name:type=value->result (c when cached, ? when not evaluated), storage the ids.
void outline(const std::vector<Trace>& traces, int depth, std::string& out) {
  // An entry's own line is written before those of its children, and siblings keep their recorded
  // order, so the expected text pins down the order of decisions as well as their results.
  for (const Trace& t : traces) {
    out += std::string(depth * 2, ' ');
    out += trace_type(t.info);
    // Kinds without a branch below add nothing after their type name, which is why host_regex and
    // path_and_query_regex appear bare in the expected text.
    std::visit(
        [&](const auto& info) {
          using Info = std::decay_t<decltype(info)>;
          if constexpr (std::is_same_v<Info, trace_info::Scheme> ||
                        std::is_same_v<Info, trace_info::HostStatic> ||
                        std::is_same_v<Info, trace_info::Method>) {
            out += "(" + info.request + ">" + opt(info.against) + ")";
          } else if constexpr (std::is_same_v<Info, trace_info::Regex>) {
            out += "(" + info.request + "~" + info.against + ")";
          } else if constexpr (std::is_same_v<Info, trace_info::PathAndQueryStatic>) {
            out += "(" + info.request + ")";
          } else if constexpr (std::is_same_v<Info, trace_info::HeaderGroup>) {
            out += "{";
            // A condition's result has three states. For example, "a:is_defined=->falsec" has an
            // empty operand, came out false and was taken from the cache, while "b:is_defined=->?"
            // was never evaluated because an earlier condition had already failed.
            for (const auto& c : info.conditions) {
              out += c.name + ":" + std::string(condition_word(c.condition.type)) + "=" +
                     c.condition.operand + "->" +
                     (c.result ? (*c.result ? "true" : "false") : "?") + (c.cached ? "c" : "") +
                     " ";
            }
            out += "}";
          } else if constexpr (std::is_same_v<Info, trace_info::Storage>) {
            out += "[";
            for (const auto& route : info.routes) out += route->id + " ";
            out += "]";
          }
        },
        t.info);
    // The two flags are independent: "Me" is an entry that matched but was not entered, "mE" one
    // that was looked at without success. The count can be above zero without a match, as in
    // "path_and_query_static(/b) mE 1", where the level holds one route for another path.
    out += std::string(" ") + (t.matched ? "M" : "m") + (t.executed ? "E" : "e") + " " +
           std::to_string(t.count) + "\n";
    outline(t.children, depth + 1, out);
  }
}

// Starts the recursion at depth 0, so top-level entries have no indent.
std::string outline(const std::vector<Trace>& traces) {
  std::string out;
  outline(traces, 0, out);
  return out;
}

// Every id is followed by a space, the last one too: one step gives "r1 ", and no steps give an
// empty string.
std::string action_rule_ids(const RouterTrace& trace) {
  std::string out;
  for (const auto& step : trace.action_traces) out += step.rule.id + " ";
  return out;
}

// With no rules there is nothing to compare, yet entries still appear, all with count 0 and no
// children. The two regex entries are matched and executed, while the literal path lookup is
// executed but finds nothing.
TEST(RouterTraceTest, RouterWithoutRulesWritesTheExtraEntriesOfEveryLevel) {
  auto router = build({});
  const RouterTrace trace = router->trace(
      make_request({.path = "/a?b=1", .host = "example.org", .scheme = "https", .method = "GET"}));
  // The literal text also fixes the key order and how a missing key is written: host and method
  // have "against":null, whereas the extra scheme entry repeats the request's own scheme. The
  // query stays part of the path, as "/a?b=1".
  EXPECT_EQ(
      json::to_json(trace),
      R"j({"match_traces":[)j"
      R"j({"matched":true,"executed":true,"count":0,"type":"host_regex","children":[]},)j"
      R"j({"matched":true,"executed":false,"count":0,"type":"host_static","request":"example.org","against":null,"children":[]},)j"
      R"j({"matched":true,"executed":true,"count":0,"type":"path_and_query_regex","children":[]},)j"
      R"j({"matched":false,"executed":true,"count":0,"type":"path_and_query_static","request":"/a?b=1","children":[]},)j"
      R"j({"matched":true,"executed":false,"count":0,"type":"method","request":"GET","against":null,"children":[]},)j"
      R"j({"matched":true,"executed":false,"count":0,"type":"scheme","request":"https","against":"https","children":[]}],)j"
      R"j("action_traces":[]})j");
}

// Without a host, the host_regex entry disappears along with the host_static one. The method entry
// stays, because a request without a method is shown as GET.
TEST(RouterTraceTest, RequestWithoutSchemeOrHostHasNoExtraSchemeOrHostEntry) {
  auto router = build({});
  const RouterTrace trace = router->trace(make_request({.path = "/x"}));
  EXPECT_EQ(outline(trace.match_traces),
            "path_and_query_regex ME 0\n"
            "path_and_query_static(/x) mE 0\n"
            "method(GET>-) Me 0\n");
}

struct OutlineCase {
  // Becomes the suffix of the generated test name, so it must be unique in the suite and consist
  // of characters GoogleTest accepts there, meaning letters, digits and underscores.
  std::string name;
  std::vector<RuleSpec> rules;
  RequestSpec request;
  // The complete outline, compared as one string: an added, missing or reordered entry fails the
  // case.
  std::string expected;
  std::string action_rules;  // rule ids of the action steps, in order
  // Copied into the router configuration; the default leaves header case significant, and one case
  // switches it on.
  bool ignore_header_case = false;
};

class TraceOutlineTest : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(TraceOutlineTest, DecisionsInChainOrder) {
  const OutlineCase& c = GetParam();
  // Each build call below receives its own copy, so both routers start from identical settings.
  api::RouterConfig config;
  config.ignore_header_case = c.ignore_header_case;
  // Ahead-of-time compilation must not change a trace.
  for (std::uint64_t cache_size : {0u, 1000u}) {
    // A new router is built per size, so nothing prepared for one run can carry over to the other.
    // The size goes into the failure message because the expected text is the same for both.
    auto router = build(c.rules, config, cache_size);
    const RouterTrace trace = router->trace(make_request(c.request));
    EXPECT_EQ(outline(trace.match_traces), c.expected) << "cache " << cache_size;
    EXPECT_EQ(action_rule_ids(trace), c.action_rules) << "cache " << cache_size;
  }
}

// Counts and order are the subtle part of these outlines. In the tree case both patterns share
// "/blog/", so that node counts 2 routes; "/blog/42" then fails the [a-z]+ leaf and passes the
// [0-9]+ leaf, which leaves only "num". In the header case g1 stops at A being false and leaves B
// unevaluated; g2 reuses that result, marked c, and never reaches C. In the unequal scheme case
// "HTTP" does not equal the key "http", so the failed entry is followed by an extra one that has
// count 0 and is not entered.
INSTANTIATE_TEST_SUITE_P(
    Levels, TraceOutlineTest,
    ::testing::Values(
        OutlineCase{"SchemeEntryEnteredWithItsBranch",
                    {{.id = "r1", .path = "/a", .scheme = "https"}},
                    {.path = "/a", .scheme = "https"},
                    // The empty any_scheme branch comes first, in the same list.
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/a) mE 0\n"
                    "method(GET>-) Me 0\n"
                    "scheme(https>https) ME 1\n"
                    "  path_and_query_regex ME 0\n"
                    "  path_and_query_static(/a) ME 1\n"
                    "    storage[r1 ] ME 1\n"
                    "  method(GET>-) Me 0\n",
                    "r1 "},
        OutlineCase{"SchemeNotEqualGetsTheExtraEntry",
                    {{.id = "r1", .path = "/a", .scheme = "http"}},
                    {.path = "/a", .scheme = "HTTP"},
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/a) mE 0\n"
                    "method(GET>-) Me 0\n"
                    "scheme(HTTP>http) me 1\n"
                    "scheme(HTTP>HTTP) Me 0\n",
                    ""},
        OutlineCase{"StaticHostNotEqualThenAnyHost",
                    {{.id = "h", .path = "/a", .host = "example.org"}, {.id = "any", .path = "/a"}},
                    {.path = "/a", .host = "other.org"},
                    "host_static(other.org>example.org) me 1\n"
                    "host_regex ME 0\n"
                    "host_static(other.org>-) Me 0\n"
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/a) ME 1\n"
                    "  storage[any ] ME 1\n"
                    "method(GET>-) Me 0\n",
                    "any "},
        OutlineCase{"StaticHostFoundHidesAnyHost",
                    {{.id = "h", .path = "/a", .host = "example.org"}, {.id = "any", .path = "/a"}},
                    {.path = "/a", .host = "example.org"},
                    "host_static(example.org>example.org) ME 1\n"
                    "  path_and_query_regex ME 0\n"
                    "  path_and_query_static(/a) ME 1\n"
                    "    storage[h ] ME 1\n"
                    "  method(GET>-) Me 0\n"
                    "host_regex ME 0\n",
                    "h "},
        OutlineCase{"StaticHostEnteredWithoutRoutesStillFallsBackToAnyHost",
                    {{.id = "h", .path = "/a", .host = "example.org"}, {.id = "any", .path = "/b"}},
                    {.path = "/b", .host = "example.org"},
                    "host_static(example.org>example.org) ME 1\n"
                    "  path_and_query_regex ME 0\n"
                    "  path_and_query_static(/b) mE 1\n"
                    "  method(GET>-) Me 0\n"
                    "host_regex ME 0\n"
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/b) ME 1\n"
                    "  storage[any ] ME 1\n"
                    "method(GET>-) Me 0\n",
                    "any "},
        OutlineCase{"MethodBranchEnteredAndAbsentMethodComparedAsGet",
                    {{.id = "m", .path = "/a", .methods = std::vector<std::string>{"GET"}}},
                    {.path = "/a"},
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/a) mE 0\n"
                    "method(GET>GET) ME 1\n"
                    "  path_and_query_regex ME 0\n"
                    "  path_and_query_static(/a) ME 1\n"
                    "    storage[m ] ME 1\n",
                    "m "},
        OutlineCase{"HeaderGroupsShareTheMemoAndStopAtTheFirstFalseCondition",
                    {{.id = "g1",
                      .path = "/a",
                      .headers = std::vector<api::Header>{condition("A", "is_defined"),
                                                          condition("B", "is_defined")}},
                     {.id = "g2",
                      .path = "/a",
                      .headers = std::vector<api::Header>{condition("A", "is_defined"),
                                                          condition("C", "is_defined")}},
                     {.id = "g3",
                      .path = "/a",
                      .headers = std::vector<api::Header>{condition("D", "is_not_defined")}}},
                    {.path = "/a"},
                    "path_and_query_regex ME 0\n"
                    "path_and_query_static(/a) mE 0\n"
                    "header_group{a:is_defined=->false b:is_defined=->? } mE 1\n"
                    "header_group{a:is_defined=->falsec c:is_defined=->? } mE 1\n"
                    "header_group{d:is_not_defined=->true } ME 1\n"
                    "  path_and_query_regex ME 0\n"
                    "  path_and_query_static(/a) ME 1\n"
                    "    storage[g3 ] ME 1\n"
                    "method(GET>-) Me 0\n",
                    "g3 "},
        OutlineCase{
            "LowerCasedOperandsAndMatchRegexWithIgnoredHeaderCase",
            {{.id = "eq",
              .path = "/a",
              .headers = std::vector<api::Header>{condition("X-Lang", "is_equals", "FR")}},
             {.id = "re",
              .path = "/a",
              .headers = std::vector<api::Header>{condition("X-Tok", "match_regex", "t-@n")},
              .markers = std::vector<api::Marker>{{"n", "[0-9]+", std::nullopt}}}},
            {.path = "/a", .headers = {{"x-lang", "Fr"}, {"X-TOK", "T-12"}}},
            "path_and_query_regex ME 0\n"
            "path_and_query_static(/a) mE 0\n"
            "header_group{x-lang:is_equals=fr->true } ME 1\n"
            "  path_and_query_regex ME 0\n"
            "  path_and_query_static(/a) ME 1\n"
            "    storage[eq ] ME 1\n"
            "header_group{x-tok:match_regex=t\\-(?:[0-9]+)->true } ME 1\n"
            "  path_and_query_regex ME 0\n"
            "  path_and_query_static(/a) ME 1\n"
            "    storage[re ] ME 1\n"
            "method(GET>-) Me 0\n",
            "eq re ",
            true},
        OutlineCase{"TreeSplitOnACommonPrefix",
                    {{.id = "num",
                      .path = "/blog/@id",
                      .markers = std::vector<api::Marker>{{"id", "[0-9]+", std::nullopt}}},
                     {.id = "word",
                      .path = "/blog/@slug",
                      .markers = std::vector<api::Marker>{{"slug", "[a-z]+", std::nullopt}}}},
                    {.path = "/blog/42"},
                    "path_and_query_regex ME 2\n"
                    "  regex(/blog/42~/blog/) ME 2\n"
                    "    regex(/blog/42~/blog/(?:[a-z]+)) mE 1\n"
                    "    regex(/blog/42~/blog/(?:[0-9]+)) ME 1\n"
                    "      storage[num ] ME 1\n"
                    "path_and_query_static(/blog/42) mE 0\n"
                    "method(GET>-) Me 0\n",
                    "num "},
        OutlineCase{"HostTreeLeafCarriesTheNextLevels",
                    {{.id = "sub",
                      .path = "/a",
                      .host = "@sub.example.org",
                      .markers = std::vector<api::Marker>{{"sub", "[a-z]+", std::nullopt}}}},
                    {.path = "/a", .host = "www.example.org"},
                    "host_regex ME 1\n"
                    "  regex(www.example.org~(?:[a-z]+)\\.example\\.org) ME 1\n"
                    "    path_and_query_regex ME 0\n"
                    "    path_and_query_static(/a) ME 1\n"
                    "      storage[sub ] ME 1\n"
                    "    method(GET>-) Me 0\n"
                    "host_static(www.example.org>-) Me 0\n",
                    "sub "}),
    [](const auto& info) { return info.param.name; });

// Both scheme keys are recorded, but just the equal one may be entered. The loop does not depend
// on the order of the two entries.
TEST(RouterTraceTest, SchemeEntriesOnlyTheEqualOneIsEntered) {
  auto router = build({{.id = "plain", .path = "/a", .scheme = "http"},
                       {.id = "tls", .path = "/a", .scheme = "https"}});
  const RouterTrace trace = router->trace(make_request({.path = "/a", .scheme = "https"}));
  int entries = 0;
  for (const Trace& t : trace.match_traces) {
    const auto* info = std::get_if<trace_info::Scheme>(&t.info);
    // The top-level list also holds the path and method entries of the branch for rules without a
    // scheme; those are skipped.
    if (info == nullptr) continue;
    ++entries;
    // Must come before the dereference below; a failed ASSERT leaves the test at once, where an
    // EXPECT would carry on and read an empty optional.
    ASSERT_TRUE(info->against.has_value());
    const bool https = *info->against == "https";
    EXPECT_EQ(t.matched, https) << *info->against;
    EXPECT_EQ(t.executed, https) << *info->against;
    // An entry that was not entered must have no children, so the "http" key has none and the
    // "https" key has some.
    EXPECT_EQ(t.children.empty(), !https) << *info->against;
  }
  EXPECT_EQ(entries, 2);  // no extra entry: a key equals the request's scheme
  EXPECT_EQ(action_rule_ids(trace), "tls ");
}

// The rule with the lower rank is inserted first, so the expected "high low " can only come from
// sorting: rank 5 is resolved before rank 1.
TEST(RouterTraceTest, ActionTracesFollowResolutionOrderAndMatchTheAction) {
  auto router =
      build({{.id = "low", .path = "/a", .rank = 1}, {.id = "high", .path = "/a", .rank = 5}});
  const http::Request request = make_request({.path = "/a"});
  const RouterTrace trace = router->trace(request);
  // Stops the test before back() is called on a list that might be empty.
  ASSERT_EQ(trace.action_traces.size(), 2u);
  const auto routes = router->match(request);
  // The final step must hold the same action as one built from an ordinary match of the same
  // request, which ties tracing to normal routing. The request is normalised under the router's
  // configuration before the action is built.
  EXPECT_EQ(trace.action_traces.back().action,
            action::build_action(routes, request.normalised_for(router->config())));
  EXPECT_EQ(action_rule_ids(trace), "high low ");
}

// A trace must own or share what it refers to, since callers may keep it after the router and the
// request are gone. Both are held by pointer here so that the test can destroy them early.
TEST(RouterTraceTest, OutlivesItsRouterAndRequest) {
  auto router = build({{.id = "r1", .path = "/a"}});
  auto request = std::make_unique<http::Request>(make_request({.path = "/a"}));
  const RouterTrace trace = router->trace(*request);
  // Serialised while both are still alive, to give the reference for the comparison after they are
  // destroyed.
  const std::string before = json::to_json(trace);
  router.reset();
  request.reset();
  EXPECT_EQ(json::to_json(trace), before);
  // Makes sure the trace really reached a stored route; without one, the comparison above would
  // say nothing about the lifetime of routes.
  EXPECT_NE(before.find(R"("type":"storage","routes":[{"handler":{"id":"r1")"), std::string::npos)
      << before;
}

// The request carries neither header, so "contains" is false and "is_defined" is left unevaluated,
// written as null. Header names come out in lower case even under the default configuration, and a
// condition without an operand has no "value" key.
TEST(RouterTraceTest, StorageAndConditionJson) {
  api::RouterConfig config;
  auto router = build({{.id = "r1",
                        .path = "/a",
                        .headers = std::vector<api::Header>{condition("X-A", "contains", "v"),
                                                            condition("X-B", "is_defined")}}},
                      config);
  const RouterTrace trace = router->trace(make_request({.path = "/a"}));
  // Index 2 is the header group: the regex and literal path entries of the branch for rules
  // without headers come before it, and the method entry comes after.
  const std::string json = json::to_json(trace.match_traces[2]);
  EXPECT_EQ(
      json,
      R"j({"matched":false,"executed":true,"count":1,"type":"header_group","conditions":[)j"
      R"j({"result":false,"name":"x-a","condition":{"type":"contains","value":"v"},"cached":false},)j"
      R"j({"result":null,"name":"x-b","condition":{"type":"is_defined"},"cached":false}],)j"
      R"j("children":[]})j");
}

// The tree is inner(a) with child leaf(c), followed by last(d). Visiting an entry's own routes
// first, then its children, then the next sibling gives a, c, d; going level by level would give
// a, d, c.
TEST(RouterTraceTest, RoutesOfTracesAreCollectedDepthFirstOwnRoutesFirst) {
  // Storage holds shared pointers to const routes, so the route is filled in before it is wrapped.
  // Only the id is set, as nothing else is compared.
  auto shared = [](std::string id) {
    Route route;
    route.id = std::move(id);
    return std::make_shared<const Route>(std::move(route));
  };
  Trace leaf{true, true, 1, trace_info::Storage{{shared("c")}}, {}};
  Trace inner{true, true, 1, trace_info::Storage{{shared("a")}}, {}};
  // Pushes a copy, and the list below copies inner in turn, so the child has to be attached before
  // that list is built.
  inner.children.push_back(leaf);
  Trace last{true, true, 1, trace_info::Storage{{shared("d")}}, {}};
  std::vector<Trace> traces{inner, last};
  // Receives plain pointers to routes that the traces keep alive, so the traces must outlive it.
  std::vector<const Route*> routes;
  collect_routes(traces, routes);
  // Guards the indexing that follows.
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0]->id, "a");
  EXPECT_EQ(routes[1]->id, "c");
  EXPECT_EQ(routes[2]->id, "d");
  EXPECT_TRUE(has_routes(traces));
  // A storage entry with an empty list does not count as having routes, even though it is flagged
  // as matched and executed.
  EXPECT_FALSE(has_routes(std::vector<Trace>{Trace{true, true, 0, trace_info::Storage{}, {}}}));
}

}  // namespace
}  // namespace mavlen::router
