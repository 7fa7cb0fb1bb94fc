#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "regex_radix_tree/common_prefix.h"
#include "regex_radix_tree/literal_pattern.h"
#include "regex_radix_tree/node_expression.h"

namespace mavlen::regex_radix_tree {
namespace {

struct HeadCase {
  std::string pattern;
  bool ignore_case;
  std::optional<std::string> expected;
};

class LiteralHeadTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(LiteralHeadTest, GivesTheTextEveryMatchBeginsWith) {
  const auto& c = GetParam();
  EXPECT_EQ(literal_head(c.pattern, c.ignore_case), c.expected) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiteralHeadTest,
    ::testing::Values(
        HeadCase{"/blog\\.html", false, "/blog.html"}, HeadCase{"/a/(?:[0-9]+)/x", false, "/a/"},
        HeadCase{"(?:[a-z]+)\\.shop", false, ""}, HeadCase{"", false, ""},
        // A quantified character is optional or repeated: it is not part of the head.
        HeadCase{"/ab*", false, "/a"}, HeadCase{"/ab+c", false, "/a"},
        HeadCase{"/ab?", false, "/a"}, HeadCase{"/ab{2}", false, "/a"},
        HeadCase{"/a\\.?", false, "/a"}, HeadCase{"/caf\xC3\xA9*", false, "/caf"},
        HeadCase{"/a.b", false, "/a"}, HeadCase{"/a\\d", false, "/a"},
        HeadCase{"/a\\_", false, "/a"}, HeadCase{"/a\\", false, "/a"}, HeadCase{"/a$", false, "/a"},
        HeadCase{"/a[bc]", false, "/a"}, HeadCase{"/caf\xC3\xA9/", false, "/caf\xC3\xA9/"},
        HeadCase{"/\xC3", false, "/"},  // truncated UTF-8 ends the head
        // Case-insensitive heads are lower case and ASCII only.
        HeadCase{"/AbC/(?:x)", true, "/abc/"}, HeadCase{"/caf\xC3\xA9", true, "/caf"},
        // Alternations inside groups keep the anchor; outside, they break it.
        HeadCase{"/a/(?:(en|fr))", false, "/a/"}, HeadCase{"/a|/b", false, std::nullopt},
        HeadCase{"/a/(?:x)|y", false, std::nullopt}, HeadCase{"/a\\|b", false, "/a|b"},
        HeadCase{"/a[|]b", false, "/a"}, HeadCase{"/a[(]|b", false, std::nullopt},
        HeadCase{"/a[]|]b", false, "/a"}, HeadCase{"/a[^]|]b", false, "/a"},
        HeadCase{"/a[[:alpha:]|]b", false, "/a"}, HeadCase{"/a[[:alpha:]](|b)", false, "/a"},
        HeadCase{"/a\\Q|\\E", false, std::nullopt}, HeadCase{"/a[b", false, std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

struct BeginCase {
  std::string value;
  std::string head;
  bool ignore_case;
  bool expected;
};

class MayBeginWithTest : public ::testing::TestWithParam<BeginCase> {};

TEST_P(MayBeginWithTest, ExcludesOnlySureMismatches) {
  const auto& c = GetParam();
  EXPECT_EQ(may_begin_with(c.value, c.head, c.ignore_case), c.expected)
      << c.value << " / " << c.head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MayBeginWithTest,
    ::testing::Values(BeginCase{"/a/b", "/a/", false, true}, BeginCase{"/A/b", "/a/", false, false},
                      BeginCase{"/a", "/a/", false, false}, BeginCase{"/A/b", "/a/", true, true},
                      BeginCase{"/B/b", "/a/", true, false}, BeginCase{"/a", "/a/", true, false},
                      // The Kelvin sign is a case variant of "k": no decision past it.
                      BeginCase{"/\xE2\x84\xAAx", "/kb", true, true},
                      BeginCase{"/\xE2\x84\xAAx", "/kb", false, false},
                      // Facing a character that is not a letter, a non-ASCII byte is a mismatch.
                      BeginCase{"/\xE2\x84\xAA", "//", true, false},
                      BeginCase{"anything", "", true, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Up to `max` pieces drawn at random, one after the other.
std::string Concatenation(std::mt19937& random, const std::vector<std::string>& pieces,
                          std::size_t max) {
  std::string out;
  const std::size_t n = random() % (max + 1);
  for (std::size_t i = 0; i < n; ++i) {
    out += pieces[random() % pieces.size()];
  }
  return out;
}

// Randomised soundness: whenever the head says a value cannot match, RE2 agrees, for every
// anchoring and case flag. Patterns and values are drawn from pieces that exercise escapes,
// quantifiers, classes, groups, alternations and case variants beyond ASCII.
TEST(LiteralHead, AgreesWithRe2OnRandomPatterns) {
  const std::vector<std::string> pattern_pieces = {
      "a",    "b",    "K",    "s",    "/",           "\\.",     ".",        "\\-",
      "*",    "+",    "?",    "{2}",  "{1,3}",       "|",       "(?:a|b)",  "(?:[0-9]+)",
      "[ab]", "[|(]", "[]a]", "(",    ")",           "\\d",     "\xC3\xA9", "\xE2\x84\xAA",
      "$",    "^",    "\\",   "(?i)", "[[:digit:]]", "\\Q|\\E", "-",        "1"};
  const std::vector<std::string> value_pieces = {
      "a",       "b", "A", "B", "k", "K", "s",        "S",        "/",
      ".",       "-", "1", "2", "|", "(", "\xC3\xA9", "\xC3\x89", "\xE2\x84\xAA",
      "\xC5\xBF"};
  std::mt19937 random(20260517);
  auto draw = [&](const std::vector<std::string>& pieces, std::size_t max) {
    return Concatenation(random, pieces, max);
  };
  std::size_t excluded = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern = draw(pattern_pieces, 6);
    const bool ignore_case = random() % 2 == 0;
    const auto head = literal_head(pattern, ignore_case);
    for (Anchoring anchoring : {Anchoring::kStart, Anchoring::kStartAndEnd}) {
      const auto regex = compile_anchored(pattern, anchoring, ignore_case);
      if (!regex->ok() || !head) {
        continue;
      }
      for (int v = 0; v < 20; ++v) {
        std::string value = draw(value_pieces, 6);
        if (v % 2 == 0) {
          value = *head + value;  // values that do begin with the head, too
        }
        if (!may_begin_with(value, *head, ignore_case)) {
          ++excluded;
          EXPECT_FALSE(re2::RE2::PartialMatch(value, *regex))
              << "pattern " << pattern << " ignore_case " << ignore_case << " value " << value;
        }
      }
    }
  }
  EXPECT_GT(excluded, 1000U);  // the property was exercised
}

class LiteralTailTest : public ::testing::TestWithParam<HeadCase> {};

TEST_P(LiteralTailTest, GivesTheTextEveryWholeMatchEndsWith) {
  const auto& c = GetParam();
  EXPECT_EQ(literal_tail(c.pattern, c.ignore_case), c.expected) << c.pattern;
}

INSTANTIATE_TEST_SUITE_P(
    Table, LiteralTailTest,
    ::testing::Values(
        HeadCase{"/docs/(?:[a-z0-9/-]+)/page\\-7", false, "/page-7"},
        HeadCase{"/blog\\.html", false, "/blog.html"}, HeadCase{"", false, ""},
        HeadCase{"/a/(?:x)", false, ""}, HeadCase{"(?:[0-9]+)\\.shop", false, ".shop"},
        // A quantified character is optional or repeated: the tail starts after it.
        HeadCase{"/ab*", false, ""}, HeadCase{"/ab*c", false, "c"}, HeadCase{"/ab+?c", false, "c"},
        HeadCase{"/a{2}bc", false, "bc"}, HeadCase{"/a.b", false, "b"}, HeadCase{"/a$", false, ""},
        // Escapes: punctuation is literal, classes and assertions are not, and their letters
        // or digits are no part of the tail.
        HeadCase{"/a\\dbc", false, "bc"}, HeadCase{"/\\pL", false, ""},
        HeadCase{"/\\p{Greek}x", false, "x"}, HeadCase{"/\\x41", false, ""},
        HeadCase{"/\\x{41}b", false, "b"}, HeadCase{"/a\\bc", false, "c"},
        HeadCase{"/a\\_", false, std::nullopt}, HeadCase{"/a\\1", false, std::nullopt},
        HeadCase{"/a\\Qxy", false, std::nullopt},
        // Classes and groups end the run, whatever they hold.
        HeadCase{"/a[bc]", false, ""}, HeadCase{"/a[]x]y", false, "y"},
        HeadCase{"/a[[:alpha:]]z", false, "z"}, HeadCase{"/a(?P<n>x)y", false, "y"},
        HeadCase{"/a[b", false, std::nullopt},
        // Flags may reach the end; an alternation outside every group breaks the anchor.
        HeadCase{"(?i)/abc", false, std::nullopt}, HeadCase{"/a(?i:b)c", false, std::nullopt},
        HeadCase{"/a|/b", false, std::nullopt}, HeadCase{"/(?:a|b)c", false, "c"},
        // UTF-8: whole characters; case-insensitive tails are ASCII, lower-cased.
        HeadCase{"/(?:x)caf\xC3\xA9", false, "caf\xC3\xA9"},
        HeadCase{"/(?:x)caf\xC3\xA9", true, ""}, HeadCase{"/(?:x)AbC", true, "abc"},
        HeadCase{"/\xC3", false, std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

class MayEndWithTest : public ::testing::TestWithParam<BeginCase> {};

TEST_P(MayEndWithTest, ExcludesOnlySureMismatches) {
  const auto& c = GetParam();
  EXPECT_EQ(may_end_with(c.value, c.head, c.ignore_case), c.expected) << c.value << " / " << c.head;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MayEndWithTest,
    ::testing::Values(BeginCase{"/a/b", "/b", false, true}, BeginCase{"/a/B", "/b", false, false},
                      BeginCase{"b", "/b", false, false}, BeginCase{"/a/B", "/b", true, true},
                      BeginCase{"/a/C", "/b", true, false}, BeginCase{"b", "/b", true, false},
                      // The Kelvin sign is a case variant of "k": no decision past it.
                      BeginCase{"/x\xE2\x84\xAA", "/k", true, true},
                      BeginCase{"/x\xE2\x84\xAA", "/k", false, false},
                      // Facing a character that is not a letter, a non-ASCII byte is a mismatch.
                      BeginCase{"/\xE2\x84\xAA", "1", true, false},
                      BeginCase{"anything", "", true, true}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Randomised soundness, as for heads: whenever the tail says a value cannot match the whole-value
// expression, RE2 agrees.
TEST(LiteralTail, AgreesWithRe2OnRandomPatterns) {
  const std::vector<std::string> pattern_pieces = {
      "a",    "b",     "K",       "s",    "/",           "\\.",      ".",        "\\-",
      "*",    "+",     "?",       "{2}",  "{1,3}",       "|",        "(?:a|b)",  "(?:[0-9]+)",
      "[ab]", "[|(]",  "[]a]",    "(",    ")",           "\\d",      "\xC3\xA9", "\xE2\x84\xAA",
      "$",    "^",     "\\",      "(?i)", "[[:digit:]]", "\\Q|\\E",  "-",        "1",
      "\\pL", "\\x41", "\\x{42}", "\\b",  "(?i:a)",      "(?P<n>s)", "\\1",      "{"};
  const std::vector<std::string> value_pieces = {
      "a",        "b", "A",  "B", "k", "K", "s",        "S",        "/",
      ".",        "-", "1",  "2", "|", "(", "\xC3\xA9", "\xC3\x89", "\xE2\x84\xAA",
      "\xC5\xBF", "{", "\\", "$"};
  std::mt19937 random(20261216);
  auto draw = [&](const std::vector<std::string>& pieces, std::size_t max) {
    return Concatenation(random, pieces, max);
  };
  std::size_t excluded = 0;
  std::size_t kept = 0;
  for (int round = 0; round < 5000; ++round) {
    const std::string pattern = draw(pattern_pieces, 6);
    const bool ignore_case = random() % 2 == 0;
    const auto tail = literal_tail(pattern, ignore_case);
    const auto regex = compile_anchored(pattern, Anchoring::kStartAndEnd, ignore_case);
    if (!regex->ok() || !tail || ends_with_dangling_escape(pattern)) {
      continue;
    }
    for (int v = 0; v < 20; ++v) {
      std::string value = draw(value_pieces, 6);
      if (v % 2 == 0) {
        value += *tail;  // values that do end with the tail, too
      }
      if (!may_end_with(value, *tail, ignore_case)) {
        ++excluded;
        EXPECT_FALSE(re2::RE2::PartialMatch(value, *regex))
            << "pattern " << pattern << " ignore_case " << ignore_case << " value " << value;
      } else if (re2::RE2::PartialMatch(value, *regex)) {
        ++kept;
      }
    }
  }
  EXPECT_GT(excluded, 1000U);  // the property was exercised
  EXPECT_GT(kept, 100U);
}

struct RunCase {
  std::string pattern;
  bool found;
  std::string before;
  std::string tail;
  std::string in_class;      // bytes the class holds
  std::string out_of_class;  // bytes it does not
  bool negated = false;
  bool allow_empty = false;
};

class RunTailTest : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunTailTest, ReadsPlainTextARepeatedClassAndTheTail) {
  const auto& c = GetParam();
  const auto run = run_tail(c.pattern);
  ASSERT_EQ(run.has_value(), c.found) << c.pattern;
  if (!run) {
    return;
  }
  EXPECT_EQ(run->before, c.before);
  EXPECT_EQ(run->tail, c.tail);
  EXPECT_EQ(run->negated, c.negated);
  EXPECT_EQ(run->allow_empty, c.allow_empty);
  for (char byte : c.in_class) {
    EXPECT_TRUE(run->holds(static_cast<unsigned char>(byte))) << c.pattern << " " << byte;
  }
  for (char byte : c.out_of_class) {
    EXPECT_FALSE(run->holds(static_cast<unsigned char>(byte))) << c.pattern << " " << byte;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunTailTest,
    ::testing::Values(RunCase{"/d/(?:.*)/s-12/(?:[0-9]+)\\.html", true, "/s-12/", ".html", "0189",
                              "a/.-"},
                      RunCase{"/x/(?:[^/]*)", true, "/x/", "", "a.-\n", "/", true, true},
                      RunCase{"/i-(?:\\d+)", true, "/i-", "", "05", "a-"},
                      RunCase{"/w/(?:\\w+)x", true, "/w/", "x", "aZ_5", "-/"},
                      RunCase{"/a/(?:[a\\-z]+)/x", true, "/a/", "/x", "a-z", "b/"},
                      RunCase{"/a/(?:[]a]+)", true, "/a/", "", "]a", "b"},
                      RunCase{"/a/(?:[-a-c]+)", true, "/a/", "", "-abc", "d"},
                      // The run could reach into the text before it.
                      RunCase{"/a(?:[a-z]+)", false}, RunCase{"/\xC3\xA9(?:[^/]+)", false},
                      // Quantified, lazy, or not one simple class.
                      RunCase{"/a/(?:[0-9]+)?", false}, RunCase{"/a/(?:[0-9]+?)", false},
                      RunCase{"/a/(?:[0-9]{2})", false}, RunCase{"/a/(?:[0-9]+|x)", false},
                      RunCase{"/a/(?:[[:digit:]]+)", false}, RunCase{"/a/(?:[\xC3\xA9]+)", false},
                      RunCase{"/a/(?:[0-9]+)(?:x)", false}, RunCase{"/a/([0-9]+)", false},
                      // Nothing before, an alternation outside groups, flags.
                      RunCase{"(?:[0-9]+)", false}, RunCase{"/a|/b/(?:[0-9]+)", false},
                      RunCase{"(?i)/a/(?:[0-9]+)", false}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// Randomised soundness: whenever RE2 matches a whole value, the value ends as the run tail says
// (the tail, a run of class characters, the text before it right where the run starts), unless
// the run meets a byte outside ASCII of a negated class, where the filter looks no further.
TEST(RunTail, EveryWholeMatchEndsAsTheRunTailSays) {
  const std::vector<std::string> prefixes = {"/d/", "/(?:[a-z0-9/-]+)/", "/(?:.*)",
                                             "/x-", "/(?:en|fr)/",       "/a\\.b"};
  const std::vector<std::string> befores = {"/", "/s-1/", "-", "/x\\.", "_", "a", "1"};
  const std::vector<std::string> classes = {"[0-9]+",  "[0-9]*", "[^/]+", "[^/]*", "\\d+",
                                            "[a-z-]+", "\\w+",   "[]a]+", "[^a]+"};
  const std::vector<std::string> tails = {"", "\\.html", "/", "x", "/1"};
  const std::vector<std::string> value_pieces = {"/", "s-1",      "1", "12", "a", "-",   ".html",
                                                 "x", "\xC3\xA9", "]", "_",  "d", "/d/", "en"};
  std::mt19937 random(424242);
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::size_t matched = 0;
  std::size_t found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string pattern =
        pick(prefixes) + pick(befores) + "(?:" + pick(classes) + ")" + pick(tails);
    const auto run = run_tail(pattern);
    const auto regex = compile_anchored(pattern, Anchoring::kStartAndEnd, false);
    if (!run || !regex->ok()) {
      continue;
    }
    ++found;
    for (int v = 0; v < 30; ++v) {
      std::string value;
      for (int k = 1 + static_cast<int>(random() % 6); k > 0; --k) {
        value += pick(value_pieces);
      }
      if (v % 3 == 0) {
        value = "/d/" + value + run->before + "12" + run->tail;
      }
      if (!re2::RE2::PartialMatch(value, *regex)) {
        continue;
      }
      ++matched;
      ASSERT_TRUE(value.ends_with(run->tail)) << pattern << " on " << value;
      const std::size_t end = value.size() - run->tail.size();
      std::size_t start = end;
      bool unknown = false;
      while (start > 0) {
        const auto byte = static_cast<unsigned char>(value[start - 1]);
        if (byte >= 0x80 && run->negated) {
          unknown = true;
          break;
        }
        if (byte >= 0x80 || !run->holds(byte)) {
          break;
        }
        --start;
      }
      if (unknown) {
        continue;
      }
      EXPECT_TRUE(run->allow_empty || start < end) << pattern << " on " << value;
      ASSERT_GE(start, run->before.size()) << pattern << " on " << value;
      EXPECT_EQ(value.substr(start - run->before.size(), run->before.size()), run->before)
          << pattern << " on " << value;
    }
  }
  EXPECT_GT(found, 1000U);
  EXPECT_GT(matched, 1000U);
}

}  // namespace
}  // namespace mavlen::regex_radix_tree
