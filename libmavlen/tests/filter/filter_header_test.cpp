/*
 * Checks filter_headers, which runs an action's header filters over a header list and returns a
 * new list. Table cases give filters, input and status and compare the returned list, each case
 * being one parameterized test. Two further tests look at what the call leaves behind in the
 * action: the rules recorded in rules_applied, and the rule id header that the last argument
 * switches on. Headers are compared as an ordered list, so position and duplicates count.
 */
#include "filter/filter_header.h"

#include <gtest/gtest.h>

namespace mavlen::filter {
namespace {

// With codes left out the filter is not tied to a status: such filters are expected to act both
// with status 200 and with status 0.
action::HeaderFilterAction filter(std::string op, std::string name, std::string value,
                                  std::vector<std::uint16_t> codes = {},
                                  std::optional<std::string> rule = "r1") {
  return {api::HeaderFilter{std::move(op), std::move(name), std::move(value)}, std::move(codes),
          std::move(rule)};
}

// The label serves as failure message and as test name, so two labels must still differ once their
// punctuation has become underscores.
struct Case {
  std::string label;
  std::vector<action::HeaderFilterAction> filters;
  HeaderList in;
  std::uint16_t status;
  HeaderList expected;
};

class HeaderFilterCases : public ::testing::TestWithParam<Case> {};

TEST_P(HeaderFilterCases, ProduceTheList) {
  const Case& c = GetParam();
  action::Action action;
  action.header_filters = c.filters;
  EXPECT_EQ(filter_headers(action, c.in, c.status, false), c.expected) << c.label;
}

// The last case shows the filters chaining: B:x becomes B:x, A:1 after the add, then B:x, A:2
// after the replace, and A:2 alone after the remove.
INSTANTIATE_TEST_SUITE_P(
    Operations, HeaderFilterCases,
    ::testing::Values(
        Case{"override keeps the place",
             {filter("override", "Location", "/b")},
             {{"Content-Type", "text/html"}, {"Location", "/a"}},
             0,
             {{"Content-Type", "text/html"}, {"Location", "/b"}}},
        Case{"names compare with case: a second Location is appended",
             {filter("override", "Location", "/b")},
             {{"location", "/a"}},
             0,
             {{"location", "/a"}, {"Location", "/b"}}},
        Case{"replace sets every header of the name in place",
             {filter("replace", "Set-Cookie", "x")},
             {{"Set-Cookie", "a=1"}, {"X", "y"}, {"Set-Cookie", "b=2"}},
             200,
             {{"Set-Cookie", "x"}, {"X", "y"}, {"Set-Cookie", "x"}}},
        Case{"replace of a missing name changes nothing",
             {filter("replace", "Nope", "x")},
             {{"A", "1"}},
             200,
             {{"A", "1"}}},
        Case{"remove takes every header of the name",
             {filter("remove", "A", "ignored")},
             {{"A", "1"}, {"B", "2"}, {"A", "3"}},
             200,
             {{"B", "2"}}},
        Case{"add appends even when present",
             {filter("add", "A", "2")},
             {{"A", "1"}},
             200,
             {{"A", "1"}, {"A", "2"}}},
        Case{"unknown operation does nothing",
             {filter("set", "A", "2")},
             {{"A", "1"}},
             200,
             {{"A", "1"}}},
        Case{"status list not holding: skipped", {filter("add", "A", "1", {404})}, {}, 200, {}},
        Case{"later filters see earlier results",
             {filter("add", "A", "1"), filter("replace", "A", "2"), filter("remove", "B", "")},
             {{"B", "x"}},
             0,
             {{"A", "2"}}}),
    [](const auto& info) {
      std::string name;
      // GoogleTest allows only letters, digits and underscores here, so "skipped: x" would give
      // "skipped__x". The cast matters because isalnum is undefined for negative char values.
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(FilterHeaders, MarksRulesOfFiltersThatHoldOnlyAndKeepsTheInput) {
  action::Action action;
  // With status 200 the first filter does not hold and leaves no mark. The second holds, so its
  // rule is recorded although its operation changes nothing.
  action.header_filters = {filter("add", "A", "1", {404}, "r404"),
                           filter("set", "B", "1", {}, "unknown-op"),
                           filter("add", "C", "1", {200}, "r200")};
  const HeaderList in = {{"X", "1"}};
  const HeaderList out = filter_headers(action, in, 200, false);
  EXPECT_EQ(in, (HeaderList{{"X", "1"}}));
  EXPECT_EQ(out, (HeaderList{{"X", "1"}, {"C", "1"}}));
  // Stops the test here when unset, since the next line dereferences it.
  ASSERT_TRUE(action.rules_applied);
  EXPECT_EQ(*action.rules_applied, (std::set<std::string>{"r200", "unknown-op"}));

  action::Action at_404;
  at_404.header_filters = {filter("add", "A", "1", {404}, "r404")};
  EXPECT_EQ(filter_headers(at_404, {}, 404, false), (HeaderList{{"A", "1"}}));
  EXPECT_EQ(*at_404.rules_applied, (std::set<std::string>{"r404"}));
}

TEST(FilterHeaders, RuleIdsHeaderIsAppendedLastAlways) {
  action::Action action;
  action.rule_ids = {"r1", "r2"};
  // An existing header of that name is kept, and the joined ids come after it as a second entry.
  EXPECT_EQ(filter_headers(action, {{"X-Mavlen-RuleIds", "old"}}, 200, true),
            (HeaderList{{"X-Mavlen-RuleIds", "old"}, {"X-Mavlen-RuleIds", "r1;r2"}}));
  action::Action empty;
  EXPECT_EQ(filter_headers(empty, {}, 0, true), (HeaderList{{"X-Mavlen-RuleIds", ""}}));
  // Appending the rule id header does not count as applying a rule.
  EXPECT_FALSE(empty.rules_applied);
}

}  // namespace
}  // namespace mavlen::filter
