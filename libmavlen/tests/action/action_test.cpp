/*
 * Pins down three behaviours of an action: its JSON form, the status code it yields for a
 * response, and the merging of one action into another. The tests build actions with two small
 * helpers and compare whole values, single fields or exact JSON text. Asking for a status code
 * also records the rule that supplied it in the action, so the order of queries matters to the
 * checks on applied rules.
 */
#include "action/action.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mavlen::action {
namespace {

// Sets neither fallback field; tests that need a fallback fill it in afterwards.
StatusCodeUpdate update(std::uint16_t code, std::vector<std::uint16_t> on, std::string rule) {
  StatusCodeUpdate u;
  u.status_code = code;
  u.on_response_status_codes = std::move(on);
  u.rule_id = std::move(rule);
  return u;
}

Action with_update(StatusCodeUpdate u) {
  Action a;
  // The id is copied before the next line moves u away. The update must have a rule id, since
  // dereferencing an empty optional is undefined.
  a.rule_ids = {*u.rule_id};
  a.status_code_update = std::move(u);
  return a;
}

TEST(ActionJson, EmptyActionHasFiveKeysWithExplicitNulls) {
  // Comparing the exact text fixes the key order too, and shows that absent optionals are written
  // as null while empty lists stay lists.
  EXPECT_EQ(to_json(Action{}),
            R"({"status_code_update":null,"header_filters":[],"body_filters":[],)"
            R"("rule_ids":[],"rules_applied":null})");
}

TEST(ActionJson, RoundTripsEveryPart) {
  Action a = with_update(update(301, {404}, "r1"));
  a.status_code_update->fallback_status_code = 302;
  a.status_code_update->fallback_rule_id = "r0";
  a.header_filters.push_back({{"override", "Location", "/new"}, {301}, std::string("r1")});
  a.body_filters.push_back(
      {{"append", "<p>x</p>", {"html", "body"}, std::nullopt}, {}, std::nullopt});
  a.rules_applied = std::set<std::string>{"r1"};
  const std::string text = to_json(a);
  EXPECT_EQ(
      text,
      R"({"status_code_update":{"status_code":301,"on_response_status_codes":[404],)"
      R"("fallback_status_code":302,"rule_id":"r1","fallback_rule_id":"r0"},)"
      R"("header_filters":[{"filter":{"action":"override","header":"Location","value":"/new"},)"
      R"("on_response_status_codes":[301],"rule_id":"r1"}],)"
      R"("body_filters":[{"filter":{"action":"append","value":"<p>x</p>",)"
      R"("element_tree":["html","body"],"css_selector":null},"on_response_status_codes":[],)"
      R"("rule_id":null}],"rule_ids":["r1"],"rules_applied":["r1"]})");
  auto back = parse_action(text);
  // Stops the test on a failed parse, because the next line dereferences the result.
  ASSERT_TRUE(back.ok()) << back.error();
  // Equality of the whole action catches a part that is written but lost or altered on reading.
  EXPECT_EQ(*back, a);
}

TEST(ActionJson, ReadingFollowsTheStrictRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The row with 65536, one above the largest u16, supplies fallback_status_code, so the absence
  // of that key cannot be what makes it fail.
  const Case cases[] = {
      // Optional parts may be missing; keys in any order; unknown keys ignored.
      {R"({"rule_ids":[],"body_filters":[],"header_filters":[],"extra":{"a":[1]}})", true},
      {R"({"status_code_update":null,"header_filters":[],"body_filters":[],"rule_ids":["a"],"rules_applied":null})",
       true},
      // Required keys.
      {R"({"header_filters":[],"body_filters":[]})", false},
      {R"({"rule_ids":[],"body_filters":[]})", false},
      {R"({"rule_ids":[],"header_filters":[]})", false},
      {R"({"status_code_update":{"status_code":301,"on_response_status_codes":[]},"header_filters":[],"body_filters":[],"rule_ids":[]})",
       false},
      {R"({"header_filters":[{"filter":{"action":"a","header":"h","value":"v"}}],"body_filters":[],"rule_ids":[]})",
       false},
      // A key given twice.
      {R"({"rule_ids":[],"rule_ids":[],"header_filters":[],"body_filters":[]})", false},
      // Status codes are u16.
      {R"({"status_code_update":{"status_code":65536,"on_response_status_codes":[],"fallback_status_code":0},"header_filters":[],"body_filters":[],"rule_ids":[]})",
       false},
      {"", false},
      {"[]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_action(c.json).ok(), c.ok) << c.json;
  }
}

TEST(ActionJson, MissingRuleIdsNamesTheKey) {
  auto parsed = parse_action(R"({"header_filters":[],"body_filters":[]})");
  ASSERT_FALSE(parsed.ok());
  // Looks only for the key name, which leaves the rest of the message free to change.
  EXPECT_NE(parsed.error().text().find("rule_ids"), std::string::npos) << parsed.error();
}

TEST(StatusCodeFor, FollowsTheUpdateCondition) {
  struct Case {
    std::optional<StatusCodeUpdate> update;
    std::uint16_t response;
    std::uint16_t expected;
    std::optional<std::string> applied;
  };
  StatusCodeUpdate unconditional = update(301, {}, "A");
  StatusCodeUpdate on404 = update(301, {404}, "B");
  // Listing 0 beside 404 makes this update answer response 0 with 302, where on404 gives 0.
  StatusCodeUpdate on0 = update(302, {0, 404}, "C");
  StatusCodeUpdate with_fallback = update(301, {404}, "B");
  with_fallback.fallback_status_code = 302;
  with_fallback.fallback_rule_id = "A";
  // In these rows an empty condition list takes effect at response 0 only: unconditional gives 301
  // for 0 but its fallback for 200. With a list, a listed code selects the update's status and
  // rule, another non-zero code selects the fallback pair, and an unlisted 0 selects neither.
  const Case cases[] = {
      {std::nullopt, 0, 0, std::nullopt},
      {std::nullopt, 404, 0, std::nullopt},
      {unconditional, 0, 301, "A"},
      {unconditional, 200, 0, std::nullopt},  // fallback 0 without a rule
      {on404, 0, 0, std::nullopt},
      {on404, 404, 301, "B"},
      {on404, 500, 0, std::nullopt},
      {on0, 0, 302, "C"},
      {with_fallback, 0, 0, std::nullopt},
      {with_fallback, 404, 301, "B"},
      {with_fallback, 200, 302, "A"},
  };
  for (const auto& c : cases) {
    // Each row needs a fresh action, because status_code_for writes to rules_applied and an id
    // from an earlier row would remain.
    Action a;
    a.status_code_update = c.update;
    EXPECT_EQ(status_code_for(a, c.response), c.expected) << c.response;
    if (c.applied) {
      ASSERT_TRUE(a.rules_applied.has_value());
      EXPECT_EQ(*a.rules_applied, std::set<std::string>{*c.applied});
    } else {
      // When no rule supplies the code the set stays absent, which is distinct from present but
      // empty.
      EXPECT_FALSE(a.rules_applied.has_value());
    }
  }
}

TEST(Merge, ConditionalAfterUnconditionalKeepsTheFirstAsFallback) {
  // A (rank 10, unconditional 302) merged first, then B (rank 5, 301 on 404).
  Action a = with_update(update(302, {}, "A"));
  merge(a, with_update(update(301, {404}, "B")));
  ASSERT_TRUE(a.status_code_update);
  EXPECT_EQ(a.status_code_update->status_code, 301);
  EXPECT_EQ(a.status_code_update->on_response_status_codes, std::vector<std::uint16_t>{404});
  // The earlier 302 and its rule id move together into the fallback fields, so a response other
  // than 404 can still be credited to A.
  EXPECT_EQ(a.status_code_update->fallback_status_code, 302);
  EXPECT_EQ(a.status_code_update->rule_id, "B");
  EXPECT_EQ(a.status_code_update->fallback_rule_id, "A");
  EXPECT_EQ(a.rule_ids, (std::vector<std::string>{"A", "B"}));
  // These calls build up the set checked last: 0 records nothing, 404 records B, and 200 records A
  // through the fallback.
  EXPECT_EQ(status_code_for(a, 0), 0);
  EXPECT_EQ(status_code_for(a, 404), 301);
  EXPECT_EQ(status_code_for(a, 200), 302);
  EXPECT_EQ(*a.rules_applied, (std::set<std::string>{"A", "B"}));
}

TEST(Merge, UnconditionalLastReplacesTheWholeUpdate) {
  Action b = with_update(update(301, {404}, "B"));
  merge(b, with_update(update(302, {}, "A")));
  // Comparing with a newly built update shows that nothing of B is left, its condition and
  // fallback fields included.
  EXPECT_EQ(*b.status_code_update, update(302, {}, "A"));
  // B stays listed although its update was replaced: the ids follow merge order, not which update
  // survives.
  EXPECT_EQ(b.rule_ids, (std::vector<std::string>{"B", "A"}));
}

TEST(Merge, KeepsOwnUpdateAppendsListsAndDropsNextRulesApplied) {
  Action a = with_update(update(302, {}, "A"));
  a.header_filters.push_back({{"add", "X-A", "1"}, {}, std::string("A")});
  // This action has no status update, so the merge must leave A's in place while the filters and
  // ids are still appended.
  Action next;
  next.rule_ids = {"N"};
  next.header_filters.push_back({{"add", "X-N", "2"}, {}, std::string("N")});
  next.body_filters.push_back({{"append", "v", {"body"}, std::nullopt}, {}, std::string("N")});
  next.rules_applied = std::set<std::string>{"N"};
  merge(a, std::move(next));
  EXPECT_EQ(*a.status_code_update, update(302, {}, "A"));
  // Stops here on a wrong size, because the next line indexes the second filter.
  ASSERT_EQ(a.header_filters.size(), 2u);
  EXPECT_EQ(a.header_filters[1].filter.header, "X-N");
  EXPECT_EQ(a.body_filters.size(), 1u);
  EXPECT_EQ(a.rule_ids, (std::vector<std::string>{"A", "N"}));
  // The set {"N"} given to next must not reach the merged action, whose own set was never filled.
  EXPECT_FALSE(a.rules_applied.has_value());
}

}  // namespace
}  // namespace mavlen::action
