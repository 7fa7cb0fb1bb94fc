#include "router/request_matcher/level.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../router_test_support.h"
#include "router/request_matcher/header.h"
#include "router/request_matcher/host.h"
#include "router/request_matcher/method.h"
#include "router/request_matcher/path_and_query.h"
#include "router/request_matcher/scheme.h"
#include "router/route.h"

namespace mavlen::router::request_matcher {
namespace {

using testing::make_rule;

// Deeper than any tree below: every expression of every level sits above this depth.
constexpr std::uint64_t kDepths = 12;
constexpr std::uint64_t kPlenty = 1000;

api::Marker digits() { return api::Marker{"x", "[0-9]+", std::nullopt}; }

// Routes that land in different branches of every level (scheme, literal and pattern host,
// method, header group, pattern path), each with a pattern path that compiles.
template <class Level>
Level build(HeaderConditions& conditions) {
  const std::vector<testing::RuleSpec> specs = {
      {.id = "a",
       .path = "/a/@x",
       .host = "a.example",
       .scheme = "http",
       .methods = std::vector<std::string>{"GET"},
       .headers = std::vector<api::Header>{{"X-A", "is_defined", std::nullopt}},
       .markers = std::vector<api::Marker>{digits()}},
      {.id = "b",
       .path = "/b/@x/@x",
       .host = "@x.example",
       .scheme = "https",
       .methods = std::vector<std::string>{"POST", "PUT"},
       .markers = std::vector<api::Marker>{digits()}},
      {.id = "c", .path = "/c/@x", .markers = std::vector<api::Marker>{digits()}}};
  const api::RouterConfig config;
  Level level;
  for (const testing::RuleSpec& spec : specs) {
    auto route = std::make_shared<const Route>(route_from_rule(make_rule(spec), config));
    level.insert(RouteRef{std::move(route), &conditions});
  }
  return level;
}

// Budget units `level` spends at each depth: one per expression there, compiled or not.
template <class Level>
std::vector<std::uint64_t> spend_per_depth(Level& level) {
  std::vector<std::uint64_t> spent;
  for (std::uint64_t depth = 0; depth < kDepths; ++depth) {
    spent.push_back(kPlenty - level.cache(kPlenty, depth));
  }
  return spent;
}

template <class Level>
class LevelBudgetTest : public ::testing::Test {};

using Levels =
    ::testing::Types<SchemeMatcher, HostMatcher, MethodMatcher, HeaderMatcher, PathAndQueryMatcher>;
TYPED_TEST_SUITE(LevelBudgetTest, Levels);

// Every level treats an empty budget alike, at every depth: it returns none.
TYPED_TEST(LevelBudgetTest, EmptyBudgetReturnsNone) {
  HeaderConditions conditions;
  TypeParam level = build<TypeParam>(conditions);
  const std::vector<std::uint64_t> spent = spend_per_depth(level);
  for (std::uint64_t depth = 0; depth < kDepths; ++depth) {
    EXPECT_EQ(level.cache(0, depth), 0u) << "depth " << depth;
  }
  EXPECT_EQ(spend_per_depth(level), spent);
}

// The budget passes from branch to branch: what one branch spent is gone for the next, and what
// none spent comes back.
TYPED_TEST(LevelBudgetTest, BudgetIsSharedAcrossBranches) {
  HeaderConditions conditions;
  TypeParam untouched = build<TypeParam>(conditions);
  const std::vector<std::uint64_t> spent = spend_per_depth(untouched);
  bool several = false;
  for (std::uint64_t depth = 0; depth < kDepths; ++depth) {
    if (spent[depth] < 2) {
      continue;
    }
    several = true;
    TypeParam level = build<TypeParam>(conditions);
    EXPECT_EQ(level.cache(spent[depth] - 1, depth), 0u) << "depth " << depth;
    EXPECT_EQ(level.cache(spent[depth] + 5, depth), 5u) << "depth " << depth;
  }
  EXPECT_TRUE(several) << "no depth with expressions in several branches";
}

// A clone holds the same routes and the same expressions.
TYPED_TEST(LevelBudgetTest, CloneSpendsAlike) {
  HeaderConditions conditions;
  TypeParam level = build<TypeParam>(conditions);
  TypeParam copy = level.clone();
  EXPECT_EQ(copy.len(), level.len());
  EXPECT_EQ(spend_per_depth(copy), spend_per_depth(level));
}

}  // namespace
}  // namespace mavlen::router::request_matcher
