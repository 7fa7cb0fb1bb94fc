// Randomised agreement of tree lookups with the plain definition: a node matches when RE2 finds
// "^" + prefix in the value (a leaf: "^" + pattern + "$"), a lookup descends only into matching
// nodes, and every test of a pattern that does not compile is reported. Lookups skip children by
// their literal heads and an index; these tests check that the stores found, their order, the
// traces and the error reports stay exactly those of the plain walk.

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "regex_radix_tree/leaf.h"
#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/regex_radix_tree.h"
#include "test_store.h"

namespace mavlen::regex_radix_tree {
namespace {

using testing::TestRoute;
using testing::TestRouteList;
using Tree = RegexRadixTree<TestRouteList>;

// The plain walk over the tree's structure: every child of a matching node is tested with RE2.
struct Reference {
  std::string found;  // store ids, "|" between stores
  std::size_t errors = 0;

  bool test(const RegexTreeNode& node, std::string_view value) {
    const auto regex = compile_anchored(
        node.prefix(), node.is_leaf() ? Anchoring::kStartAndEnd : Anchoring::kStart,
        node.ignore_case());
    if (!regex->ok()) {
      ++errors;
      return false;
    }
    return re2::RE2::PartialMatch(value, *regex);
  }

  void walk(const RegexTreeNode& node, std::string_view value, bool is_root) {
    if (!is_root && !test(node, value)) {
      return;
    }
    if (node.is_leaf()) {
      if (!found.empty()) {
        found += '|';
      }
      found += Tree::store_of(static_cast<const Leaf&>(node).store()).ids();
      return;
    }
    for (const RegexTreeNode* child : static_cast<const RegexNode&>(node).children()) {
      walk(*child, value, false);
    }
  }

  // The matched flags of a trace, in trace order ("1" or "0" per traced node).
  void trace_flags(const RegexTreeNode& node, std::string_view value, bool is_root,
                   std::string& out) {
    const bool matched = is_root || test(node, value);
    out += matched ? '1' : '0';
    if (matched && !node.is_leaf()) {
      for (const RegexTreeNode* child : static_cast<const RegexNode&>(node).children()) {
        trace_flags(*child, value, false, out);
      }
    }
  }
};

void flags_of(const NodeTrace& trace, std::string& out) {
  out += trace.matched ? '1' : '0';
  for (const NodeTrace& child : trace.children) {
    flags_of(child, out);
  }
}

std::string found_ids(Tree& tree, std::string_view value) {
  std::string out;
  tree.for_each_match(value, [&](TestRouteList& store) {
    if (!out.empty()) {
      out += '|';
    }
    out += store.ids();
  });
  return out;
}

// Expects the lookup of `value` to find what the plain walk finds, with as many compile errors
// reported (`errors` counts the tree's reports; it is reset here). Returns whether it found any.
bool expect_plain_walk_result(Tree& tree, const std::string& value, std::size_t& errors) {
  Reference expected;
  expected.walk(tree.root(), value, true);
  errors = 0;
  const std::string found = found_ids(tree, value);
  EXPECT_EQ(found, expected.found) << "value " << value << "\n" << tree.dump();
  EXPECT_EQ(errors, expected.errors) << "value " << value << "\n" << tree.dump();
  return !found.empty();
}

struct AgreementSetup {
  std::string name;
  std::uint64_t memo_capacity;
  std::uint64_t cache_budget;
};

class LookupAgreementTest : public ::testing::TestWithParam<AgreementSetup> {};

TEST_P(LookupAgreementTest, FindTraceAndErrorsMatchThePlainWalk) {
  const auto& setup = GetParam();
  // Pieces that make shared literal prefixes, groups at every position, quantifiers, broken
  // syntax, top-level alternations and letters with case variants outside ASCII.
  const std::vector<std::string> pattern_pieces = {
      "/a",   "/b",       "/ab", "/ba", "/A",  "\\.", "(?:[0-9]+)", "(?:a|b)",      "1",
      "2",    "a*",       "b?",  "|x",  "(?:", ")",   "k",          "\xE2\x84\xAA", "s",
      "[ab]", "\xC3\xA9", "/",   "/",   "/a/", "x"};
  const std::vector<std::string> value_pieces = {
      "/a", "/b",           "/A", "/B", ".", "1",        "2",        "a",        "b", "k",
      "K",  "\xE2\x84\xAA", "x",  "|",  "s", "\xC5\xBF", "\xC3\xA9", "\xC3\x89", "/", "12"};
  std::mt19937 random(4242);
  auto draw = [&](const std::vector<std::string>& pieces, std::size_t min, std::size_t max) {
    std::string out;
    const std::size_t n = min + random() % (max - min + 1);
    for (std::size_t i = 0; i < n; ++i) {
      out += pieces[random() % pieces.size()];
    }
    return out;
  };

  std::size_t lookups_with_hits = 0;
  for (int round = 0; round < 40; ++round) {
    std::size_t errors = 0;
    TreeOptions options;
    options.memo_capacity = setup.memo_capacity;
    options.error_log = [&](std::string_view) { ++errors; };
    Tree tree(std::move(options));
    const int mode = round % 3;  // 0: case-sensitive, 1: ignoring case, 2: mixed flags
    const std::size_t items = 5 + random() % 40;
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < items; ++i) {
      patterns.push_back(draw(pattern_pieces, 1, 4));
      const bool ignore_case = mode == 1 || (mode == 2 && random() % 2 == 0);
      tree.insert(patterns.back(), ignore_case, TestRoute{"r" + std::to_string(i), ""});
    }
    if (setup.cache_budget > 0) {
      for (std::uint64_t level = 0, left = setup.cache_budget; level < 8 && left > 0; ++level) {
        left = tree.cache(left, level);
      }
    }
    errors = 0;

    std::vector<std::string> values;
    for (int v = 0; v < 30; ++v) {
      // Half the values extend an inserted pattern's text, so literal prefixes are shared.
      values.push_back(v % 2 == 0
                           ? draw(value_pieces, 0, 5)
                           : patterns[random() % patterns.size()] + draw(value_pieces, 0, 2));
    }
    // Twice over: the first pass settles which expressions compile, the second uses the index.
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::string& value : values) {
        lookups_with_hits += expect_plain_walk_result(tree, value, errors) ? 1 : 0;

        Reference traced;
        std::string expected_flags;
        traced.trace_flags(tree.root(), value, true, expected_flags);
        errors = 0;
        std::string flags;
        flags_of(tree.trace(value), flags);
        EXPECT_EQ(flags, expected_flags) << "value " << value << "\n" << tree.dump();
        EXPECT_EQ(errors, traced.errors) << "value " << value;
      }
      if (pass == 0) {
        // Changes after lookups: the index must follow removals and new items.
        tree.remove("r" + std::to_string(random() % items));
        tree.insert(patterns[random() % patterns.size()], mode == 1, TestRoute{"late", ""});
      }
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(lookups_with_hits, 500U);
}

// Nodes with few children keep their index keys inline and larger ones in a sorted list: both
// layouts, and the size where one gives way to the other, find what the plain walk finds. Keys
// include non-ASCII lead bytes, case variants, empty path segments and several children under
// one key byte (a group right after it).
TEST(LookupAgreement, NodesOfEverySizeAgreeWithThePlainWalk) {
  const std::vector<std::string> firsts = {"a",
                                           "b",
                                           "c",
                                           "d",
                                           "e",
                                           "f",
                                           "g",
                                           "h",
                                           "i",
                                           "j",
                                           "k",
                                           "l",
                                           "m",
                                           "n",
                                           "o",
                                           "p",
                                           "q",
                                           "r",
                                           "s",
                                           "t",
                                           "u",
                                           "v",
                                           "w",
                                           "x",
                                           "y",
                                           "z",
                                           "0",
                                           "1",
                                           "9",
                                           "/",
                                           "-",
                                           "\\.",
                                           "\xC3\xA9",
                                           "\xC3\x89",
                                           "\xE2\x84\xAA",
                                           "\xF0\x9F\x98\x80",
                                           "A",
                                           "K",
                                           "Z"};
  for (const std::size_t width : {1U, 2U, 15U, 16U, 17U, 24U, 39U}) {
    for (const bool ignore_case : {false, true}) {
      std::size_t errors = 0;
      TreeOptions options;
      options.error_log = [&](std::string_view) { ++errors; };
      Tree tree(std::move(options));
      std::vector<std::string> values = {"", "/", "/w", "/w/", "/w//", "/w/?"};
      for (std::size_t i = 0; i < width; ++i) {
        const std::string& first = firsts[i];
        const std::string plain = first == "\\." ? "." : first;
        const std::string id = "r" + std::to_string(i);
        tree.insert("/w/" + first + "/end", ignore_case, TestRoute{id + "e", ""});
        tree.insert("/w/" + first + "(?:[0-9]+)", ignore_case, TestRoute{id + "d", ""});
        tree.insert("/w/" + first + "x" + first, ignore_case, TestRoute{id + "x", ""});
        for (const std::string& value :
             {"/w/" + plain + "/end", "/w/" + plain + "12", "/w/" + plain + "x" + plain,
              "/w/" + plain + "/END", "/w/" + plain + "/en", "/w/" + plain + "y"}) {
          values.push_back(value);
        }
      }
      for (const char* other :
           {"/w/\xE2\x84\xAA/end", "/w/k/end", "/w/K12", "/w/\xC3\xA9x\xC3\x89"}) {
        values.push_back(other);
      }
      // Twice over: the first pass settles which expressions compile, the second uses the index.
      std::size_t hits = 0;
      for (int pass = 0; pass < 2; ++pass) {
        for (const std::string& value : values) {
          SCOPED_TRACE("width " + std::to_string(width));
          hits += expect_plain_walk_result(tree, value, errors) ? 1 : 0;
        }
      }
      EXPECT_GE(hits, 2 * 3 * width) << "width " << width;
    }
  }
}

// Leaves filed by their run tail (plain text, a repeated class, the tail): lookups of values that
// end in every way around such leaves find what the plain walk finds, in trees whose leaves share
// tails, classes and the text before them, with both case flags (case-insensitive leaves are
// filed by their tail alone) and broken patterns among them.
TEST(LookupAgreement, RunTailsAgreeWithThePlainWalk) {
  const std::vector<std::string> prefixes = {"/d/(?:[a-z0-9/-]+)", "/(?:.*)", "/d/", "/(?:en|fr)"};
  const std::vector<std::string> befores = {"/s-1/", "/s-12/", "/", "-", "/s-2/"};
  const std::vector<std::string> classes = {"[0-9]+",  "[0-9]*",  "[^/]+", "\\d+",
                                            "[a-z-]+", "[0-9]+(", "[^a]+"};
  const std::vector<std::string> tails = {"", "\\.html", "/", "/1"};
  const std::vector<std::string> value_pieces = {"/", "/s-1/", "/s-12/", "1",  "12",       "a",
                                                 "-", ".html", "/d/",    "en", "\xC3\xA9", "S"};
  std::mt19937 random(5150);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::size_t hits = 0;
  for (int round = 0; round < 40; ++round) {
    std::size_t errors = 0;
    TreeOptions options;
    options.error_log = [&](std::string_view) { ++errors; };
    Tree tree(std::move(options));
    std::vector<std::string> patterns;
    // Enough leaves that many share a tail, so that they are filed by their run tails.
    for (int i = 0; i < 80; ++i) {
      patterns.push_back(pick(prefixes) + pick(befores) + "(?:" + pick(classes) + ")" +
                         pick(tails));
      tree.insert(patterns.back(), round % 4 == 3, TestRoute{"r" + std::to_string(i), ""});
    }
    tree.prepare_indexes([](TestRouteList&) {});
    for (int v = 0; v < 40; ++v) {
      std::string value = "/d/";
      for (int k = static_cast<int>(random() % 5); k > 0; --k) {
        value += pick(value_pieces);
      }
      if (v % 2 == 0) {
        value += pick(befores) + "12" + pick({"", ".html", "/", "/1", "a"});
      }
      hits += expect_plain_walk_result(tree, value, errors) ? 1 : 0;
    }
    if (HasFailure()) {
      return;
    }
  }
  EXPECT_GT(hits, 100U);
}

// Preparing the tree learns whether expressions compile, most of them without compiling: a node
// that only adds plain text to a parent known to compile compiles too. Every verdict known after
// preparing must be RE2's own, for patterns with groups, escapes that plain text could complete
// ("\\x4" + "1"), broken syntax, large programs and both case flags.
TEST(LookupAgreement, VerdictsLearntWhenPreparingAreRe2s) {
  const std::vector<std::string> pieces = {
      "/p", "-",  "1", "2",        "(?:[a-z0-9/-]+)", "(?:a|b)", "\\x4", "\\.", "(?:",
      ")",  "\\", "k", "\xC3\xA9", "(?:[a-z]{999})",  "{2",      ",",    "a*"};
  std::mt19937 random(777);
  std::size_t inferred_or_compiled = 0;
  for (int round = 0; round < 60; ++round) {
    Tree tree;
    const bool ignore_case = round % 2 == 1;
    for (int i = 0; i < 40; ++i) {
      // A shared start and a short random end, so that nodes form over groups and plain text.
      std::string pattern = round % 3 == 0 ? "/d/(?:[a-z0-9/-]+)/p" : "/d/";
      const std::size_t n = 1 + random() % 4;
      for (std::size_t k = 0; k < n; ++k) {
        pattern += pieces[random() % pieces.size()];
      }
      tree.insert(pattern, ignore_case, TestRoute{"r" + std::to_string(i), ""});
    }
    tree.prepare_indexes([](TestRouteList&) {});
    std::vector<const RegexTreeNode*> pending = {&tree.root()};
    while (!pending.empty()) {
      const RegexTreeNode* node = pending.back();
      pending.pop_back();
      if (!node->is_leaf()) {
        for (const RegexTreeNode* child : static_cast<const RegexNode*>(node)->children()) {
          pending.push_back(child);
        }
      }
      if (node->prefix().empty() || !node->expression().verdict_known()) {
        continue;
      }
      ++inferred_or_compiled;
      const auto regex = compile_anchored(
          node->prefix(), node->is_leaf() ? Anchoring::kStartAndEnd : Anchoring::kStart,
          node->ignore_case());
      EXPECT_EQ(node->expression().known_to_compile(), regex->ok()) << node->prefix() << "\n"
                                                                    << tree.dump();
    }
  }
  EXPECT_GT(inferred_or_compiled, 1000U);
}

INSTANTIATE_TEST_SUITE_P(Setups, LookupAgreementTest,
                         ::testing::Values(AgreementSetup{"DefaultMemo", 4096, 0},
                                           AgreementSetup{"NoMemo", 0, 0},
                                           AgreementSetup{"Cached", 4096, 20},
                                           AgreementSetup{"CachedNoMemo", 0, 1000}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace mavlen::regex_radix_tree
