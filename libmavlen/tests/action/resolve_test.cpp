/*
 * Checks how matched rules become one merged Action: its status code update, header filters, body
 * filters and lists of rule ids. The helpers make a rule and a request, turn the rules into routes
 * and hand them all to build_action as matched, so no router decides here which rule fits. The
 * tests then read the action directly, as JSON, or through status_code_for. That last call also
 * records applied rules in the action, so checks of rules_applied depend on when it runs. The
 * later tests compare the one-shot build with the step-by-step trace and with building into a
 * reused action.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "action/action.h"
#include "api/rule.h"
#include "http/request.h"
#include "router/route.h"

namespace mavlen::action {
namespace {

// Everything not given here keeps its default, so a rule has no target, redirect, filter or marker
// until a test sets one.
api::Rule rule(std::string id, std::string path, std::uint16_t rank) {
  api::Rule r;
  r.id = std::move(id);
  r.source.path = std::move(path);
  r.rank = rank;
  return r;
}

// Normalises with the same default configuration that resolve uses for the routes. With another
// one, captures and marketing parameters could differ between the two sides.
http::Request request(std::string_view url, std::vector<http::Header> headers = {}) {
  return http::Request::from_parts(url, "example.com", "https", "GET", headers)
      .normalised_for(api::RouterConfig{});
}

// Each rule counts as matched even if its path does not fit the URL. The rules come by value
// because each is moved into its route, which leaves the caller's copies usable for a second call.
// The routes end with this function, while the returned action is read afterwards.
Action resolve(std::vector<api::Rule> rules, const http::Request& req) {
  std::vector<router::Route> routes;
  for (auto& r : rules)
    routes.push_back(router::route_from_rule(std::move(r), api::RouterConfig{}));
  // Pointers are taken only after the last push_back, since a growing vector moves its elements
  // and would leave earlier pointers dangling.
  std::vector<const router::Route*> matched;
  for (const auto& r : routes) matched.push_back(&r);
  return build_action(matched, req);
}

TEST(BuildAction, NoRouteGivesTheEmptyAction) {
  Action a = resolve({}, request("/a"));
  EXPECT_EQ(a, Action{});
  // With no status update, each code gives 0, and asking must not create an applied list, which
  // the next check confirms.
  for (std::uint16_t s : {0, 200, 404}) EXPECT_EQ(status_code_for(a, s), 0);
  EXPECT_FALSE(a.rules_applied.has_value());
}

TEST(BuildAction, RedirectWithoutResponseCodes) {
  api::Rule r = rule("r", "/old", 0);
  r.redirect_code = 301;
  r.target = "/new";
  Action a = resolve({r}, request("/old"));
  ASSERT_EQ(a.header_filters.size(), 1u);
  EXPECT_EQ(a.header_filters[0].filter, (api::HeaderFilter{"override", "Location", "/new"}));
  EXPECT_TRUE(a.header_filters[0].on_response_status_codes.empty());
  // Has to run before the first status_code_for: rules_applied is null until a rule takes effect.
  // The call with 0 returns 301 and records "r", and the call with 200 returns 0 and leaves the
  // list as it was.
  EXPECT_EQ(to_json(a).find("\"rules_applied\":null") != std::string::npos, true);
  EXPECT_EQ(status_code_for(a, 0), 301);
  EXPECT_EQ(status_code_for(a, 200), 0);
  EXPECT_NE(to_json(a).find("\"rules_applied\":[\"r\"]"), std::string::npos);
}

// The condition 404 selects the redirect, but the Location filter is bound to the resulting code.
// A 404 response becomes 301, and the filter lists 301, not 404. For 500 there is no fallback, so
// the answer is 0.
TEST(BuildAction, RedirectOnResponseCodesLimitsTheLocationToTheRedirect) {
  api::Rule r = rule("r", "/old", 0);
  r.redirect_code = 301;
  r.target = "/new";
  r.source.response_status_codes = std::vector<std::uint16_t>{404};
  Action a = resolve({r}, request("/old"));
  EXPECT_EQ(status_code_for(a, 0), 0);
  EXPECT_EQ(status_code_for(a, 404), 301);
  EXPECT_EQ(status_code_for(a, 500), 0);
  ASSERT_EQ(a.header_filters.size(), 1u);
  EXPECT_EQ(a.header_filters[0].on_response_status_codes, std::vector<std::uint16_t>{301});
}

// The higher rank is merged first, so the lower rank has the last word.
TEST(BuildAction, RankOrderDecidesTheMerge) {
  api::Rule a = rule("A", "/x", 10);
  a.redirect_code = 302;
  api::Rule b = rule("B", "/x", 5);
  b.redirect_code = 301;
  b.source.response_status_codes = std::vector<std::uint16_t>{404};
  // Router order B, A: rank puts A first, so B's conditional update gets A's as fallback.
  Action merged = resolve({b, a}, request("/x"));
  EXPECT_EQ(merged.rule_ids, (std::vector<std::string>{"A", "B"}));
  // B's update waits for a response code, so 0 gives 0 even though a fallback exists. At 404 B's
  // own 301 applies, and at 200 the fallback 302 from A does.
  EXPECT_EQ(status_code_for(merged, 0), 0);
  EXPECT_EQ(status_code_for(merged, 404), 301);
  EXPECT_EQ(status_code_for(merged, 200), 302);

  // Ranks swapped: A (unconditional) is merged last and replaces B's update.
  a.rank = 5;
  b.rank = 10;
  // Again the input order is the reverse of the rank order, so a merge that ignored rank would
  // fail here too.
  Action swapped = resolve({a, b}, request("/x"));
  EXPECT_EQ(swapped.rule_ids, (std::vector<std::string>{"B", "A"}));
  ASSERT_TRUE(swapped.status_code_update);
  EXPECT_EQ(swapped.status_code_update->status_code, 302);
  EXPECT_TRUE(swapped.status_code_update->on_response_status_codes.empty());
  // An unconditional update keeps nothing of the one before it: B's 301 must not survive as a
  // fallback.
  EXPECT_EQ(swapped.status_code_update->fallback_status_code, 0);
}

// The Location depends on the target alone and the status update on the redirect code alone. A
// marketing parameter taken from the request is joined with "&" if the target already has a query
// and with "?" if it has none. An empty target counts as no target.
TEST(BuildAction, LocationTargets) {
  struct Case {
    std::optional<std::string> target;
    std::uint16_t redirect;
    const char* url;
    std::optional<std::string> location;
  };
  const Case cases[] = {
      {"/new?x=1", 301, "/old?utm_source=a", "/new?x=1&utm_source=a"},
      {"/new", 301, "/old?utm_source=a", "/new?utm_source=a"},
      {"/new", 0, "/old", "/new"},  // redirect code 0: no status update, still a Location
      {"", 301, "/old", std::nullopt},
      {std::nullopt, 301, "/old", std::nullopt},
  };
  for (const auto& c : cases) {
    api::Rule r = rule("r", "/old", 0);
    r.target = c.target;
    r.redirect_code = c.redirect;
    Action a = resolve({r}, request(c.url));
    EXPECT_EQ(a.status_code_update.has_value(), c.redirect != 0) << c.url;
    if (c.location) {
      ASSERT_EQ(a.header_filters.size(), 1u) << c.url;
      EXPECT_EQ(a.header_filters[0].filter.value, *c.location);
    } else {
      EXPECT_TRUE(a.header_filters.empty()) << c.url;
    }
  }
}

// "@id" captures "shoe" from the path and the transformer makes it "SHOE" before it is put into
// the target, the header filter and the body filter. The Location made from the target comes
// before the rule's own header filters, hence the indexes 0 and 1.
TEST(BuildAction, MarkersFeedTargetAndFiltersWithTransformers) {
  api::Rule r = rule("r", "/products/@id", 0);
  r.markers = std::vector<api::Marker>{
      {"id", "[a-zA-Z]+", std::vector<api::Transformer>{{"uppercase", std::nullopt}}}};
  r.target = "/p/@id";
  r.redirect_code = 301;
  r.header_filters = std::vector<api::HeaderFilter>{{"add", "X-Product", "@id"}};
  r.body_filters = std::vector<api::BodyFilter>{{"append", "<b>@id</b>", {"body"}, std::nullopt}};
  Action a = resolve({r}, request("/products/shoe"));
  ASSERT_EQ(a.header_filters.size(), 2u);
  EXPECT_EQ(a.header_filters[0].filter.value, "/p/SHOE");
  EXPECT_EQ(a.header_filters[1].filter, (api::HeaderFilter{"add", "X-Product", "SHOE"}));
  ASSERT_EQ(a.body_filters.size(), 1u);
  EXPECT_EQ(a.body_filters[0].filter.value, "<b>SHOE</b>");
  EXPECT_EQ(a.body_filters[0].rule_id, "r");
}

TEST(BuildAction, HeaderMarkersAreCapturedOnlyFromExactlyNamedHeaders) {
  api::Rule r = rule("r", "/", 0);
  r.markers = std::vector<api::Marker>{{"lang", "[a-z]+", std::nullopt}};
  r.source.headers = std::vector<api::Header>{{"X-Lang", "match_regex", "@lang"}};
  r.target = "/@lang/";
  Action exact = resolve({r}, request("/", {{"X-Lang", "fr"}}));
  ASSERT_EQ(exact.header_filters.size(), 1u);
  EXPECT_EQ(exact.header_filters[0].filter.value, "/fr/");

  // The name differs only in case, yet nothing is captured. The placeholder then stays in the
  // target as plain text, and the Location is still written.
  Action other_case = resolve({r}, request("/", {{"x-lang", "fr"}}));
  ASSERT_EQ(other_case.header_filters.size(), 1u);
  EXPECT_EQ(other_case.header_filters[0].filter.value, "/@lang/");
}

TEST(TraceActions, OneEntryPerRouteWithTheMergedActionSoFar) {
  api::Rule a = rule("A", "/x", 10);
  a.redirect_code = 302;
  api::Rule b = rule("B", "/x", 5);
  std::vector<router::Route> routes;
  routes.push_back(router::route_from_rule(b, api::RouterConfig{}));
  routes.push_back(router::route_from_rule(a, api::RouterConfig{}));
  // The routes are passed with rank 5 before rank 10, and the entries come back with rank 10
  // first. Each action includes the merges before it, so the last entry equals the full build.
  auto traces = trace_actions({&routes[0], &routes[1]}, request("/x"));
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].rule.id, "A");
  EXPECT_EQ(traces[0].action.rule_ids, std::vector<std::string>{"A"});
  EXPECT_EQ(traces[1].rule.id, "B");
  EXPECT_EQ(traces[1].action.rule_ids, (std::vector<std::string>{"A", "B"}));
}

// One action built into again and again must come out as a fresh build (and as the rule-by-rule
// merge a trace makes) for every request, whatever the previous one left in its storage: more or
// fewer filters, a conditional update with a fallback, markers, no route at all, applied rules.
TEST(BuildActionInto, AKeptActionAnswersAsAFreshBuildWould) {
  api::Rule plain = rule("plain", "/x", 10);
  plain.redirect_code = 302;
  plain.target = "/plain";
  api::Rule conditional = rule("conditional", "/x", 5);
  conditional.redirect_code = 301;
  conditional.target = "/gone";
  conditional.source.response_status_codes = std::vector<std::uint16_t>{404, 410};
  conditional.header_filters = std::vector<api::HeaderFilter>{{"add", "X-A", "a"}};
  api::Rule marked = rule("marked", "/products/@id", 0);
  marked.markers = std::vector<api::Marker>{
      {"id", "[a-zA-Z]+", std::vector<api::Transformer>{{"uppercase", std::nullopt}}}};
  marked.target = "/p/@id";
  marked.header_filters =
      std::vector<api::HeaderFilter>{{"add", "X-Product", "@id"}, {"override", "X-Other", "fixed"}};
  marked.body_filters =
      std::vector<api::BodyFilter>{{"append", "<b>@id</b>", {"body", "div"}, std::string("p.x")}};
  api::Rule bare = rule("bare", "/x", 1);
  bare.body_filters = std::vector<api::BodyFilter>{{"prepend", "<i>", {"head"}, std::nullopt}};

  std::vector<router::Route> routes;
  for (const api::Rule& r : {plain, conditional, marked, bare})
    routes.push_back(router::route_from_rule(r, api::RouterConfig{}));
  // These indexes follow the order of the list in the loop above; change both together.
  const router::Route* p = &routes[0];
  const router::Route* c = &routes[1];
  const router::Route* m = &routes[2];
  const router::Route* b = &routes[3];
  struct Case {
    std::vector<const router::Route*> matched;  // in the router's order
    const char* url;
  };
  // The order of the cases matters, as each one starts from what the last left behind. For
  // example, {c, p} gives the conditional update a fallback of 302, and the later {c} alone must
  // not show one. The empty cases follow builds that filled the action.
  const Case cases[] = {
      {{m}, "/products/shoe?utm_source=n"},
      {{c, p}, "/x"},
      {{}, "/none"},
      {{b, c, p, m}, "/products/hat"},
      {{p}, "/x?utm_campaign=c&k=v"},
      {{c}, "/x"},
      {{m, b}, "/products/shoe"},
      {{}, "/none"},
  };
  // Declared outside the loop on purpose: a new action for each case would leave nothing old to
  // clear.
  Action kept;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    const http::Request req = request(k.url);
    const Action fresh = build_action(k.matched, req);
    const auto traces = trace_actions(k.matched, req);
    EXPECT_EQ(fresh, traces.empty() ? Action{} : traces.back().action);
    // A copy, because build_action_into reorders the vector it is given. For {b, c, p, m} the
    // ranks 1, 5, 10, 0 must end as 10, 5, 1, 0, which the loop below compares with the order of
    // the trace.
    std::vector<const router::Route*> matched = k.matched;
    build_action_into(matched, req, kept);
    EXPECT_EQ(kept, fresh);
    EXPECT_EQ(to_json(kept), to_json(fresh));
    ASSERT_EQ(matched.size(), traces.size());
    for (std::size_t i = 0; i < matched.size(); ++i) {
      EXPECT_EQ(matched[i]->handler.id, traces[i].rule.id) << "rank order, position " << i;
    }
    // Applying the action marks rules; the next build starts without them.
    status_code_for(kept, 404);
  }
}

}  // namespace
}  // namespace mavlen::action
