#include "regex_radix_tree/regex_radix_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_store.h"

namespace mavlen::regex_radix_tree {
namespace {

using testing::TestRoute;
using testing::TestRouteList;
using Tree = RegexRadixTree<TestRouteList>;

struct Item {
  std::string pattern;
  std::string id;
  bool ignore_case = false;
};

// Inserts the items in order; an item without id gets its pattern as id.
void fill(Tree& tree, const std::vector<Item>& items) {
  for (const auto& item : items) {
    tree.insert(item.pattern, item.ignore_case,
                TestRoute{item.id.empty() ? item.pattern : item.id, item.pattern});
  }
}

Tree make_tree(const std::vector<Item>& items, TreeOptions options = {}) {
  Tree tree(std::move(options));
  fill(tree, items);
  return tree;
}

// The ids of the routes found for `value`, store by store ("|" between stores).
std::string found_ids(Tree& tree, std::string_view value) {
  std::string out;
  for (const TestRouteList* store : tree.find(value)) {
    if (!out.empty()) {
      out += '|';
    }
    out += store->ids();
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Insertion: structure, levels, child order and counts.

struct ShapeCase {
  std::string name;
  std::vector<Item> items;
  std::string expected_dump;
};

class InsertShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(InsertShapeTest, BuildsTheExpectedTree) {
  const auto& c = GetParam();
  Tree tree = make_tree(c.items);
  EXPECT_EQ(tree.dump(), c.expected_dump);
  EXPECT_EQ(tree.len(), c.items.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InsertShapeTest,
    ::testing::Values(ShapeCase{"SplitPutsNewLeafFirstAndRaisesOldLeaf",
                                {{"/a/(?:[0-9]+)", ""}, {"/a/(?:[a-z]+)", ""}},
                                "root count=2\n"
                                "  node 1 '/a/' count=2\n"
                                "    leaf 2 '/a/(?:[a-z]+)' len=1\n"
                                "    leaf 2 '/a/(?:[0-9]+)' len=1\n"},
                      ShapeCase{"SamePatternTwiceSharesOneLeaf",
                                {{"/a/(?:[0-9]+)", "r1"}, {"/a/(?:[0-9]+)", "r2"}},
                                "root count=2\n"
                                "  leaf 1 '/a/(?:[0-9]+)' len=2\n"},
                      ShapeCase{"EscapeIsNeverSplit",
                                {{"/x\\.y", ""}, {"/x\\-y", ""}},
                                "root count=2\n"
                                "  node 1 '/x' count=2\n"
                                "    leaf 2 '/x\\-y' len=1\n"
                                "    leaf 2 '/x\\.y' len=1\n"},
                      ShapeCase{"LeadingGroupsShareNothing",
                                {{"(?:[a-z]+)", ""}, {"(?:[0-9]+)", ""}, {"(?:[a-z]+)/x", ""}},
                                "root count=3\n"
                                "  leaf 1 '(?:[0-9]+)' len=1\n"
                                "  node 1 '(?:[a-z]+)' count=2\n"
                                "    leaf 2 '(?:[a-z]+)/x' len=1\n"
                                "    leaf 2 '(?:[a-z]+)' len=1\n"},
                      ShapeCase{"ShorterSharedPrefixSplitsANodeAndRaisesItsSubtree",
                                {{"/a/b/1", ""}, {"/a/b/2", ""}, {"/a/c", ""}},
                                "root count=3\n"
                                "  node 1 '/a/' count=3\n"
                                "    leaf 2 '/a/c' len=1\n"
                                "    node 2 '/a/b/' count=2\n"
                                "      leaf 3 '/a/b/2' len=1\n"
                                "      leaf 3 '/a/b/1' len=1\n"},
                      ShapeCase{"SplitNodeMovesToTheEndOfItsParent",
                                {{"/a1", ""}, {"/b", ""}, {"/a2", ""}},
                                "root count=3\n"
                                "  node 1 '/' count=3\n"
                                "    leaf 2 '/b' len=1\n"
                                "    node 2 '/a' count=2\n"
                                "      leaf 3 '/a2' len=1\n"
                                "      leaf 3 '/a1' len=1\n"},
                      ShapeCase{"DescendsIntoAMatchingNode",
                                {{"/a/1", ""}, {"/a/2", ""}, {"/a/3", ""}, {"/a/2", "again"}},
                                "root count=4\n"
                                "  node 1 '/a/' count=4\n"
                                "    leaf 2 '/a/2' len=2\n"
                                "    leaf 2 '/a/1' len=1\n"
                                "    leaf 2 '/a/3' len=1\n"},
                      // A pattern equal to a node's prefix cannot descend into a sibling, so a
                      // second item with that pattern gets a leaf of its own beside the first.
                      ShapeCase{"PatternEqualToANodePrefix",
                                {{"/p/1", "r1"}, {"/p/12", "r2"}, {"/p/1", "r3"}},
                                "root count=3\n"
                                "  node 1 '/p/1' count=3\n"
                                "    leaf 2 '/p/12' len=1\n"
                                "    leaf 2 '/p/1' len=1\n"
                                "    leaf 2 '/p/1' len=1\n"},
                      ShapeCase{"EmptyPatternIsALeafOfTheRoot",
                                {{"", "e"}, {"/a", ""}, {"", "f"}},
                                "root count=3\n"
                                "  leaf 1 '' len=1\n"
                                "  leaf 1 '/a' len=1\n"
                                "  leaf 1 '' len=1\n"},
                      ShapeCase{"CaseFlagOfTheCreatingItem",
                                {{"/A/x", "", true}, {"/A/y", "", false}, {"/A/x", "", false}},
                                "root count=3\n"
                                "  node 1 '/A/' count=3\n"
                                "    leaf 2 '/A/y' len=1\n"
                                "    leaf 2 '/A/x' len=2 i\n"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Find.

struct FindCase {
  std::string value;
  std::string expected;  // ids per store in tree order, "|" between stores
};

class FindOrderTest : public ::testing::TestWithParam<FindCase> {
 protected:
  // node "/" [leaf "/(?:.*)", node "/a" [leaf "/ab", leaf "/a(?:.*)"]], plus "/b/(?:[0-9]+)".
  Tree tree_ = make_tree({{"/a(?:.*)", "A*"},
                          {"/(?:.*)", "*"},
                          {"/ab", "ab"},
                          {"/b/(?:[0-9]+)", "b-num"},
                          {"/b/(?:[0-9]+)", "b-num2"}});
};

TEST_P(FindOrderTest, GivesMatchingStoresInTreeOrder) {
  EXPECT_EQ(found_ids(tree_, GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FindOrderTest,
                         ::testing::Values(FindCase{"/ab", "*|ab|A*"}, FindCase{"/a", "*|A*"},
                                           FindCase{"/abc", "*|A*"},
                                           FindCase{"/b/12", "*|b-num,b-num2"},
                                           FindCase{"/b/x", "*"},
                                           // Leaves are anchored at both ends.
                                           FindCase{"x/ab", ""}, FindCase{"", ""}));

TEST(RegexRadixTreeFind, NodePrefixMatchWithoutLeafMatchGivesNothing) {
  Tree tree = make_tree({{"/shop/(?:[0-9]+)", "n"}, {"/shop/(?:[a-z]+)", "w"}});
  EXPECT_EQ(found_ids(tree, "/shop/"), "");
  EXPECT_EQ(found_ids(tree, "/shop/12"), "n");
  EXPECT_EQ(found_ids(tree, "/shop/ab"), "w");
}

TEST(RegexRadixTreeFind, EmptyTreeFindsNothing) {
  Tree tree;
  EXPECT_TRUE(tree.find("").empty());
  EXPECT_TRUE(tree.find("/a").empty());
  EXPECT_TRUE(tree.is_empty());
}

TEST(RegexRadixTreeFind, AppendsToTheGivenList) {
  Tree tree = make_tree({{"/a", "a"}});
  std::vector<TestRouteList*> out;
  tree.find("/a", out);
  tree.find("/a", out);
  ASSERT_EQ(out.size(), 2U);
  EXPECT_EQ(out[0], out[1]);
}

// ---------------------------------------------------------------------------------------------
// Case-insensitive items.

struct CaseCase {
  std::string pattern;
  bool ignore_case;
  std::string value;
  bool found;
};

class CaseTest : public ::testing::TestWithParam<CaseCase> {};

TEST_P(CaseTest, FollowsTheItemsFlag) {
  const auto& c = GetParam();
  // A sibling forces a node above the leaf, so both node and leaf expressions are exercised.
  Tree tree = make_tree({{c.pattern, "p", c.ignore_case}, {"/zzz", "z", c.ignore_case}});
  EXPECT_EQ(found_ids(tree, c.value) == "p", c.found) << c.pattern << " / " << c.value;
}

INSTANTIATE_TEST_SUITE_P(Table, CaseTest,
                         ::testing::Values(CaseCase{"/blog/(?:[a-z]+)", true, "/BLOG/Post", true},
                                           CaseCase{"/blog/(?:[a-z]+)", false, "/BLOG/post", false},
                                           CaseCase{"/blog/(?:[a-z]+)", false, "/blog/Post", false},
                                           CaseCase{"/blog/(?:[a-z]+)", false, "/blog/post", true},
                                           CaseCase{"/caf\xC3\xA9", true, "/CAF\xC3\x89", true},
                                           CaseCase{"/caf\xC3\xA9", false, "/CAF\xC3\x89", false}));

TEST(RegexRadixTreeCase, LeafBecomesCaseInsensitiveOnceAnItemIs) {
  Tree tree = make_tree({{"/a", "r1", false}});
  EXPECT_EQ(found_ids(tree, "/A"), "");  // also fills the memo with the case-sensitive form
  fill(tree, {{"/a", "r2", true}});
  EXPECT_EQ(found_ids(tree, "/A"), "r1,r2");
}

// ---------------------------------------------------------------------------------------------
// Cache step.

// node "/" [node "/a/" [leaves], node "/b/" [leaves]] beside node "(?:x)" [leaves].
std::vector<Item> cache_items() {
  return {{"/a/x", ""}, {"/a/y", ""}, {"/b/x", ""}, {"/b/y", ""}, {"(?:x)1", ""}, {"(?:x)2", ""}};
}

struct CacheCase {
  std::string name;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> steps;  // (budget, level)
  std::vector<std::uint64_t> remaining;
  std::vector<std::string> compiled;  // prefixes with an ahead-of-time expression, tree order
};

std::vector<std::string> compiled_prefixes(const RegexTreeNode& node) {
  std::vector<std::string> out;
  if (node.has_compiled_expression()) {
    out.emplace_back(node.prefix());
  }
  if (!node.is_leaf()) {
    for (const RegexTreeNode* child : static_cast<const RegexNode&>(node).children()) {
      auto below = compiled_prefixes(*child);
      out.insert(out.end(), below.begin(), below.end());
    }
  }
  return out;
}

class CacheTest : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CacheTest, SpendsTheBudgetOnOneLevelInTreeOrder) {
  const auto& c = GetParam();
  Tree tree = make_tree(cache_items());
  ASSERT_EQ(tree.dump(),
            "root count=6\n"
            "  node 1 '/' count=4\n"
            "    node 2 '/a/' count=2\n"
            "      leaf 3 '/a/y' len=1\n"
            "      leaf 3 '/a/x' len=1\n"
            "    node 2 '/b/' count=2\n"
            "      leaf 3 '/b/y' len=1\n"
            "      leaf 3 '/b/x' len=1\n"
            "  node 1 '(?:x)' count=2\n"
            "    leaf 2 '(?:x)2' len=1\n"
            "    leaf 2 '(?:x)1' len=1\n");
  std::vector<std::uint64_t> remaining;
  for (auto [budget, level] : c.steps) {
    remaining.push_back(tree.cache(budget, level));
  }
  EXPECT_EQ(remaining, c.remaining);
  EXPECT_EQ(compiled_prefixes(tree.root()), c.compiled);
  // Compiled or not, lookups give the same answers.
  EXPECT_EQ(found_ids(tree, "/b/y"), "/b/y");
  EXPECT_EQ(found_ids(tree, "x2"), "(?:x)2");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CacheTest,
    ::testing::Values(
        CacheCase{"BudgetZeroCompilesNothing", {{0, 1}, {0, 2}, {0, 3}}, {0, 0, 0}, {}},
        CacheCase{"BudgetOneCompilesTheFirstNodeOfTheLevel", {{1, 1}}, {0}, {"/"}},
        CacheCase{"RootLevelHasNothingToCompile", {{5, 0}}, {5}, {}},
        CacheCase{"WholeLevel", {{5, 1}}, {3}, {"/", "(?:x)"}},
        CacheCase{"LeavesAtTheirLevel",
                  {{5, 2}},
                  {
                      1,
                  },
                  {"/a/", "/b/", "(?:x)2", "(?:x)1"}},
        CacheCase{"LevelsInTurnLikeTheRouter",
                  {{3, 0}, {3, 1}, {1, 2}},
                  {3, 1, 0},
                  {"/", "/a/", "(?:x)"}},
        CacheCase{"LevelBeyondTheTree", {{7, 9}}, {7}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(RegexRadixTreeCache, ExpressionThatDoesNotCompileCostsNothing) {
  std::vector<std::string> errors;
  TreeOptions options;
  options.error_log = [&](std::string_view message) { errors.emplace_back(message); };
  Tree tree = make_tree({{"/a(", "bad"}, {"/b", "good"}}, std::move(options));
  // node "/" [leaf "/b", leaf "/a("]: the leaves are at level 2.
  EXPECT_EQ(tree.cache(3, 2), 2U);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_THAT(errors[0], ::testing::StartsWith("Cannot create regex: "));
  EXPECT_EQ(compiled_prefixes(tree.root()), std::vector<std::string>{"/b"});
}

// ---------------------------------------------------------------------------------------------
// Remove.

struct RemoveCase {
  std::string name;
  std::vector<Item> items;
  std::vector<std::string> removed_ids;
  std::string expected_dump;
};

class RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTest, PrunesEmptiedLeavesAndNodes) {
  const auto& c = GetParam();
  Tree tree = make_tree(c.items);
  for (const auto& id : c.removed_ids) {
    tree.remove(id);
  }
  EXPECT_EQ(tree.dump(), c.expected_dump);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RemoveTest,
    ::testing::Values(RemoveCase{"OnlyRouteOfALeafRemovesTheLeaf",
                                 {{"/a/1", "r1"}, {"/a/2", "r2"}, {"/a/3", "r3"}},
                                 {"r2"},
                                 "root count=2\n"
                                 "  node 1 '/a/' count=2\n"
                                 "    leaf 2 '/a/1' len=1\n"
                                 "    leaf 2 '/a/3' len=1\n"},
                      RemoveCase{"NodeWhoseCountDropsToZeroIsRemoved",
                                 {{"/a/1", "r1"}, {"/a/2", "r2"}, {"/b", "r3"}},
                                 {"r1", "r2"},
                                 "root count=1\n"
                                 "  node 1 '/' count=1\n"
                                 "    leaf 2 '/b' len=1\n"},
                      RemoveCase{"LeafKeepsOtherRoutes",
                                 {{"/a", "r1"}, {"/a", "r2"}, {"/b", "r1"}},
                                 {"r1"},
                                 "root count=1\n"
                                 "  node 1 '/' count=1\n"
                                 "    leaf 2 '/a' len=1\n"},
                      RemoveCase{"UnknownIdChangesNothing",
                                 {{"/a", "r1"}},
                                 {"nope"},
                                 "root count=1\n"
                                 "  leaf 1 '/a' len=1\n"},
                      RemoveCase{"EverythingLeavesAnEmptyRoot",
                                 {{"/a/1", "r1"}, {"/a/2", "r1"}, {"(?:x)", "r1"}},
                                 {"r1"},
                                 "root count=0\n"}),
    [](const auto& info) { return info.param.name; });

TEST(RegexRadixTreeRemove, TreeStaysUsableForInsertsAndFinds) {
  Tree tree = make_tree({{"/a/1", "r1"}, {"/a/2", "r2"}, {"/a/3", "r3"}});
  tree.remove("r1");
  tree.remove("r3");
  fill(tree, {{"/a/1", "n1"}, {"/a/2", "n2"}});
  EXPECT_EQ(tree.dump(),
            "root count=3\n"
            "  node 1 '/a/' count=3\n"
            "    leaf 2 '/a/2' len=2\n"
            "    leaf 2 '/a/1' len=1\n");
  EXPECT_EQ(found_ids(tree, "/a/2"), "r2,n2");
  EXPECT_EQ(found_ids(tree, "/a/1"), "n1");
  EXPECT_EQ(found_ids(tree, "/a/3"), "");
}

// ---------------------------------------------------------------------------------------------
// Clone.

TEST(RegexRadixTreeClone, CopyIsIndependentAndKeepsCompiledExpressions) {
  Tree original = make_tree({{"/a/1", "r1"}, {"/a/2", "r2"}, {"/b", "r3"}});
  original.cache(10, 1);
  const std::string before = original.dump();

  Tree copy = original.clone();
  EXPECT_EQ(copy.dump(), before);  // structure, counts and " compiled" marks

  copy.remove("r1");
  fill(copy, {{"/c", "r4"}});
  copy.find("/a/2").at(0)->routes().at(0).tag = "changed";

  EXPECT_EQ(original.dump(), before);
  EXPECT_EQ(found_ids(original, "/a/1"), "r1");
  EXPECT_EQ(found_ids(original, "/c"), "");
  EXPECT_EQ(original.find("/a/2").at(0)->routes().at(0).tag, "/a/2");

  fill(original, {{"/d", "r5"}});
  EXPECT_EQ(found_ids(copy, "/d"), "");
  EXPECT_EQ(found_ids(copy, "/c"), "r4");
  EXPECT_EQ(copy.len(), 3U);
  EXPECT_EQ(original.len(), 4U);
}

// ---------------------------------------------------------------------------------------------
// Trace.

TEST(RegexRadixTreeTrace, RecordsEveryNodeDecision) {
  Tree tree = make_tree({{"/a/1", "r1"}, {"/a/2", "r2"}, {"/b", "r3"}});
  // root [node "/" [leaf "/b", node "/a/" [leaf "/a/2", leaf "/a/1"]]]
  NodeTrace trace = tree.trace("/a/2");
  EXPECT_EQ(trace.regex, "");
  EXPECT_TRUE(trace.matched);
  EXPECT_EQ(trace.count, 3U);
  ASSERT_EQ(trace.children.size(), 1U);
  const NodeTrace& slash = trace.children[0];
  EXPECT_EQ(slash.regex, "/");
  EXPECT_TRUE(slash.matched);
  ASSERT_EQ(slash.children.size(), 2U);
  EXPECT_EQ(slash.children[0].regex, "/b");
  EXPECT_FALSE(slash.children[0].matched);
  EXPECT_EQ(slash.children[0].storage, nullptr);
  const NodeTrace& a = slash.children[1];
  EXPECT_EQ(a.regex, "/a/");
  EXPECT_EQ(a.count, 2U);
  ASSERT_EQ(a.children.size(), 2U);
  EXPECT_TRUE(a.children[0].matched);
  ASSERT_NE(a.children[0].storage, nullptr);
  EXPECT_EQ(Tree::store_of(*a.children[0].storage).ids(), "r2");
  EXPECT_FALSE(a.children[1].matched);
  EXPECT_EQ(a.children[1].count, 1U);
}

TEST(RegexRadixTreeTrace, UnmatchedNodeHasNoChildren) {
  Tree tree = make_tree({{"/a/1", "r1"}, {"/a/2", "r2"}});
  NodeTrace trace = tree.trace("/b");
  ASSERT_EQ(trace.children.size(), 1U);
  EXPECT_FALSE(trace.children[0].matched);
  EXPECT_EQ(trace.children[0].count, 2U);
  EXPECT_TRUE(trace.children[0].children.empty());
}

// ---------------------------------------------------------------------------------------------
// Patterns that do not compile, and other bad input.

struct BadPatternCase {
  std::string name;
  std::string pattern;
  std::string value;  // a value the malformed pattern must not match
};

class BadPatternTest : public ::testing::TestWithParam<BadPatternCase> {};

TEST_P(BadPatternTest, NeverMatchesAndIsLoggedEachTimeItIsTested) {
  const auto& c = GetParam();
  std::vector<std::string> errors;
  TreeOptions options;
  options.error_log = [&](std::string_view message) { errors.emplace_back(message); };
  Tree tree = make_tree({{c.pattern, "bad"}, {"/ok", "ok"}}, std::move(options));
  EXPECT_EQ(found_ids(tree, c.value), "");
  EXPECT_EQ(found_ids(tree, "/ok"), "ok");
  EXPECT_FALSE(errors.empty());
  for (const auto& error : errors) {
    EXPECT_THAT(error, ::testing::StartsWith("Cannot create regex: "));
  }
  // Memoised or not, a failing expression is reported at every test.
  const std::size_t after_two = errors.size();
  found_ids(tree, c.value);
  EXPECT_GT(errors.size(), after_two);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadPatternTest,
    ::testing::Values(BadPatternCase{"UnclosedGroup", "/a/(?:x", "/a/x"},
                      BadPatternCase{"UnopenedGroup", "/a/x)", "/a/x"},
                      // Must not become "^/a\$", which would match the text "/a$".
                      BadPatternCase{"TrailingBackslash", "/a\\", "/a$"},
                      BadPatternCase{"BadRepetition", "/a**", "/a"},
                      BadPatternCase{"UnclosedClass", "/[a", "/a"},
                      BadPatternCase{"BadNamedGroup", "/(?P<x", "/x"},
                      BadPatternCase{"DeeplyNestedUnclosedGroups",
                                     std::string(50000, '(') + "a" + std::string(49999, ')'), "a"}),
    [](const auto& info) { return info.param.name; });

TEST(RegexRadixTreeBadInput, DeeplyNestedGroupsAreOneUnsplittableSegment) {
  const std::string nested = std::string(20000, '(') + "a" + std::string(20000, ')');
  Tree tree = make_tree({{nested + "/x", "x"}, {nested + "/y", "y"}, {"/b", "b"}});
  EXPECT_EQ(tree.dump(),
            "root count=3\n"
            "  node 1 '" +
                nested +
                "/' count=2\n"
                "    leaf 2 '" +
                nested +
                "/y' len=1\n"
                "    leaf 2 '" +
                nested +
                "/x' len=1\n"
                "  leaf 1 '/b' len=1\n");
  EXPECT_EQ(found_ids(tree, "a/y"), "y");
  EXPECT_EQ(found_ids(tree, "b/y"), "");
}

TEST(RegexRadixTreeBadInput, EmptyPatternMatchesOnlyTheEmptyValue) {
  Tree tree = make_tree({{"", "e"}, {"/a", "a"}});
  EXPECT_EQ(found_ids(tree, ""), "e");
  EXPECT_EQ(found_ids(tree, "/a"), "a");
}

TEST(RegexRadixTreeBadInput, ManyItemsSharingAPrefix) {
  Tree tree;
  constexpr int kItems = 10000;
  for (int i = 0; i < kItems; ++i) {
    const std::string n = std::to_string(i);
    tree.insert("/shared/prefix/" + n, false, TestRoute{"s" + n, ""});
    // Siblings that all begin with a group: none of them can share a longer prefix.
    tree.insert("/g/(?:" + n + ")", false, TestRoute{"g" + n, ""});
  }
  EXPECT_EQ(tree.len(), 2U * kItems);
  EXPECT_EQ(found_ids(tree, "/shared/prefix/4711"), "s4711");
  EXPECT_EQ(found_ids(tree, "/g/9999"), "g9999");
  tree.remove("s4711");
  EXPECT_EQ(found_ids(tree, "/shared/prefix/4711"), "");
  EXPECT_EQ(tree.len(), 2U * kItems - 1);
}

TEST(RegexRadixTreeBadInput, DeepChainOfNestedPrefixes) {
  // "a", "aa", "aaa", ...: every pattern extends the previous one, one level per pattern.
  Tree tree;
  constexpr std::size_t kDepth = 600;
  for (std::size_t i = 1; i <= kDepth; ++i) {
    tree.insert(std::string(i, 'a'), false, TestRoute{std::to_string(i), ""});
  }
  EXPECT_EQ(tree.len(), kDepth);
  EXPECT_EQ(found_ids(tree, std::string(kDepth, 'a')), std::to_string(kDepth));
  EXPECT_EQ(found_ids(tree, "aaa"), "3");
  Tree copy = tree.clone();
  copy.remove("1");
  EXPECT_EQ(copy.len(), kDepth - 1);
  EXPECT_EQ(found_ids(copy, "a"), "");
}

// ---------------------------------------------------------------------------------------------
// Lookup memo.

TEST(RegexRadixTreeMemo, StaysWithinItsCapacityAndIsReleasedWithItsNodes) {
  TreeOptions options;
  options.memo_capacity = 4;
  // Groups keep every expression a real one: root [node "(?:a)/" [2, 1], node "(?:b)/" [2, 1]].
  Tree tree = make_tree(
      {{"(?:a)/(?:1)", "r1"}, {"(?:a)/(?:2)", "r2"}, {"(?:b)/(?:1)", "r3"}, {"(?:b)/(?:2)", "r4"}},
      std::move(options));
  EXPECT_EQ(found_ids(tree, "a/1"), "r1");  // tests both nodes and the two "a" leaves
  EXPECT_EQ(tree.context().memo_used(), 4U);
  EXPECT_EQ(found_ids(tree, "b/2"), "r4");  // beyond capacity: compiled and discarded
  EXPECT_EQ(tree.context().memo_used(), 4U);
  EXPECT_EQ(found_ids(tree, "a/2"), "r2");

  Tree copy = tree.clone();
  EXPECT_EQ(copy.context().memo_used(), 0U);
  EXPECT_EQ(found_ids(copy, "b/1"), "r3");

  tree.remove("r1");
  tree.remove("r2");
  // Node "(?:a)/" and its leaves left the tree with their entries; "(?:b)/" keeps its own.
  EXPECT_EQ(tree.context().memo_used(), 1U);
  EXPECT_EQ(found_ids(tree, "b/1"), "r3");
  EXPECT_EQ(tree.context().memo_used(), 3U);
}

TEST(RegexRadixTreeMemo, SharedBudgetBoundsSeveralTreesAndIsGivenBackWhenATreeIsDropped) {
  auto budget = std::make_shared<MemoBudget>(3);
  TreeOptions options;
  options.shared_memo = budget;
  // Leaves without a literal tail: both run for every value under the node.
  Tree first = make_tree({{"(?:x)(?:1)", "x1"}, {"(?:x)(?:2)", "x2"}}, options);
  EXPECT_EQ(found_ids(first, "x1"), "x1");  // node and both leaves
  EXPECT_EQ(budget->used(), 3U);
  {
    Tree second = make_tree({{"(?:y)", "y"}}, options);
    EXPECT_EQ(found_ids(second, "y"), "y");  // budget spent: compiled and discarded
    EXPECT_EQ(budget->used(), 3U);
    Tree copy = first.clone();  // shares the budget, holds no entries yet
    EXPECT_EQ(found_ids(copy, "x2"), "x2");
    EXPECT_EQ(budget->used(), 3U);
  }
  Tree moved = std::move(first);
  EXPECT_EQ(budget->used(), 3U);
  moved = Tree(options);
  EXPECT_EQ(budget->used(), 0U);
}

// A leaf whose literal tail (or head) the value does not end (or begin) with is answered without
// RE2 once its expression is known to compile; the compilation that settled that keeps no memo
// slot, so that slots go to expressions that run. Such a leaf still compiles, runs and matches
// later.
TEST(RegexRadixTreeMemo, ExpressionsExcludedByTheirTailTakeNoSlot) {
  TreeOptions options;
  options.memo_capacity = 4;
  Tree tree = make_tree({{"(?:a)/1", "r1"}, {"(?:a)/2", "r2"}, {"(?:a)/3", "r3"}, {"b(?:x)", "b"}},
                        std::move(options));
  // Node "(?:a)/" and leaf "/1" ran; "/2", "/3" (tail) and "b(?:x)" (head) did not.
  EXPECT_EQ(found_ids(tree, "a/1"), "r1");
  EXPECT_EQ(tree.context().memo_used(), 2U);
  EXPECT_EQ(found_ids(tree, "a/1"), "r1");
  EXPECT_EQ(tree.context().memo_used(), 2U);
  EXPECT_EQ(found_ids(tree, "bx"), "b");
  EXPECT_EQ(found_ids(tree, "a/3"), "r3");
  EXPECT_EQ(tree.context().memo_used(), 4U);
  EXPECT_EQ(found_ids(tree, "a/2"), "r2");  // beyond capacity: compiled for the test
  EXPECT_EQ(found_ids(tree, "a/22"), "");
}

TEST(RegexRadixTreeMemo, DisabledMemoGivesTheSameAnswers) {
  TreeOptions options;
  options.memo_capacity = 0;
  Tree tree = make_tree({{"/a/(?:[0-9]+)", "n"}, {"/a/(?:[a-z]+)", "w"}}, std::move(options));
  EXPECT_EQ(found_ids(tree, "/a/12"), "n");
  EXPECT_EQ(found_ids(tree, "/a/xy"), "w");
  EXPECT_EQ(tree.context().memo_used(), 0U);
}

// ---------------------------------------------------------------------------------------------
// Long values that every prefix matches: a node below which no leaf may match how the value ends
// is passed over without its own test (each such test reads the whole value). A test that runs
// compiles its expression into the memo, so the memo shows which tests ran.

std::string pages(std::size_t count, std::string_view end) {
  std::string value = "/docs/a";
  for (std::size_t n = 0; n < count; ++n) {
    value += "/page-" + std::to_string(n);
  }
  return value + std::string(end);
}

TEST(RegexRadixTreeTails, NodesWhoseLeavesCannotMatchTheEndAreNotTested) {
  constexpr std::size_t kEveryNode = 1000;
  struct Case {
    std::string name;
    bool ignore_case;
    std::string end;     // how the value ends
    std::string found;   // the stores found
    std::size_t tested;  // upper bound on the expressions that ran
  };
  const std::vector<Case> cases = {
      {"NoLeafEndsSo", false, "/page-x", "", 0},
      {"OneLeafEndsSo", false, "/page-47", "p47", 4},
      {"OtherCaseWithCaseSensitiveLeaves", false, "/PAGE-47", "", 0},
      {"OtherCaseWithCaseInsensitiveLeaves", true, "/PAGE-47", "p47", 4},
      // A byte outside ASCII may end a case variant of a letter: nothing is passed over.
      {"NonAsciiFacingCaseInsensitiveTails", true, "/pag\xC3\xA9", "", kEveryNode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    for (int n = 0; n < 200; ++n) {
      items.push_back({"/docs/(?:[a-z0-9/-]+)/page-" + std::to_string(n), "p" + std::to_string(n),
                       c.ignore_case});
    }
    Tree tree = make_tree(items);
    tree.prepare_indexes([](TestRouteList&) {});
    EXPECT_EQ(found_ids(tree, pages(200, c.end)), c.found);
    EXPECT_LE(tree.context().memo_used(), c.tested) << tree.dump();
    if (c.tested == kEveryNode) {
      EXPECT_EQ(tree.context().memo_used(), 20U) << tree.dump();  // every inner node
    }
  }
}

// Leaves that share their tail (every rule ends in ".html"): a value that does not end so reaches
// no node; one that does reaches the leaves whose text before the marker's run it ends with.
TEST(RegexRadixTreeTails, LeavesSharingATailAreFoundByValuesEndingWithIt) {
  std::vector<Item> items;
  for (int n = 0; n < 50; ++n) {
    items.push_back({"/docs/(?:[a-z0-9/-]+)/s-" + std::to_string(n) + "/(?:[0-9]+)\\.html",
                     "s" + std::to_string(n)});
  }
  Tree tree = make_tree(items);
  tree.prepare_indexes([](TestRouteList&) {});
  std::string value = "/docs/a";
  for (int n = 0; n < 50; ++n) {
    value += "/s-" + std::to_string(n);
  }
  EXPECT_EQ(found_ids(tree, value + "/s-47/1.htm"), "");
  EXPECT_EQ(tree.context().memo_used(), 0U) << "no test ran for the value without the tail";
  // The text before the last marker's run ("/s-7/") tells the leaves apart: only the chain to
  // the one leaf it names runs.
  EXPECT_EQ(found_ids(tree, value + "/s-7/12.html"), "s7");
  EXPECT_LE(tree.context().memo_used(), 3U) << tree.dump();
  EXPECT_EQ(found_ids(tree, value + "/s-47/1.html"), "s47");
  EXPECT_EQ(found_ids(tree, value + "/s-99/1.html"), "");
  EXPECT_LE(tree.context().memo_used(), 6U) << tree.dump();
}

// Leaves filed by their run tail under one node, all with the same plain text before a negated
// class: a value whose run holds bytes outside ASCII cannot be filed by the text before it, and
// must still reach them all.
TEST(RegexRadixTreeTails, RunsThroughBytesOutsideAsciiReachEveryLeafOfTheirShape) {
  std::vector<Item> items;
  for (int n = 0; n < 20; ++n) {
    items.push_back(
        {"/a/(?:[a-z]+)/(?:x" + std::to_string(n) + ")/b/(?:[^/]+)", "x" + std::to_string(n)});
  }
  Tree tree = make_tree(items);
  tree.prepare_indexes([](TestRouteList&) {});
  EXPECT_EQ(found_ids(tree, "/a/q/x7/b/c"), "x7");
  EXPECT_EQ(found_ids(tree, "/a/q/x7/b/\xC3\xA9"), "x7");
  EXPECT_EQ(found_ids(tree, "/a/q/x7/c/\xC3\xA9"), "");
}

// Passing over a node must not hide a compile error that testing it would report, nor lose a
// match that a leaf without a literal tail (one ending in a group) may give.
TEST(RegexRadixTreeTails, OpenLeavesKeepTheirNodesTested) {
  std::size_t errors = 0;
  TreeOptions options;
  options.error_log = [&](std::string_view) { ++errors; };
  Tree tree = make_tree({{"/docs/(?:[a-z0-9/-]+)/page-1", "p1"},
                         {"/docs/(?:[a-z0-9/-]+)/page-2", "p2"},
                         {"/docs/(?:[a-z0-9/-]+)/page-(?:3", "broken"},
                         {"/docs/(?:[a-z0-9/-]+)/x-1", "x1"},
                         {"/docs/(?:[a-z0-9/-]+)/x-(?:[a-z]+)", "xw"}},
                        std::move(options));
  tree.prepare_indexes([](TestRouteList&) {});
  for (int round = 0; round < 2; ++round) {
    errors = 0;
    EXPECT_EQ(found_ids(tree, pages(50, "/page-x")), "");
    EXPECT_EQ(errors, 1U);  // the broken leaf is reached and reported, as without the filter
    EXPECT_EQ(found_ids(tree, pages(50, "/x-abc")), "xw");
    EXPECT_EQ(found_ids(tree, pages(50, "/x-1")), "x1");
  }
}

// Preparing the indexes up front must visit every leaf store once and leave every lookup as it
// would have been, also after the tree changes again (the change invalidates what was prepared).
TEST(RegexRadixTreePrepare, VisitsEveryLeafOnceAndLookupsAgree) {
  const std::vector<Item> items = {{"/a/b", "r1"},      {"/a/c", "r2"},      {"/a/(x|y)", "r3"},
                                   {"/a/b", "r4"},      {"/d/[0-9]+", "r5"}, {"/d/7", "r6"},
                                   {"/E/f", "r7", true}};
  Tree prepared = make_tree(items);
  Tree plain = make_tree(items);
  std::vector<std::string> visited;
  prepared.prepare_indexes([&](TestRouteList& store) { visited.push_back(store.ids()); });
  std::sort(visited.begin(), visited.end());
  EXPECT_THAT(visited, ::testing::ElementsAre("r1,r4", "r2", "r3", "r5", "r6", "r7"));

  const std::vector<std::string> values = {"/a/b",  "/a/c", "/a/x", "/a/z", "/d/7",
                                           "/d/77", "/e/F", "/",    ""};
  for (const auto& v : values) {
    EXPECT_EQ(found_ids(prepared, v), found_ids(plain, v)) << v;
  }
  fill(prepared, {{"/a/b", "r8"}, {"/a/(b|q)", "r9"}});
  fill(plain, {{"/a/b", "r8"}, {"/a/(b|q)", "r9"}});
  for (const std::string v : {"/a/b", "/a/q", "/a/x"}) {
    EXPECT_EQ(found_ids(prepared, v), found_ids(plain, v)) << v;
  }
}

}  // namespace
}  // namespace mavlen::regex_radix_tree
