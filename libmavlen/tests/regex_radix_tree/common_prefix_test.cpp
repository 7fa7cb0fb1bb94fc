/*
 * Checks where a pattern may be cut when patterns are arranged by shared prefix. A cut may not
 * fall inside an escape, a group or a multi-byte character, and the three functions tested here
 * apply that rule to two patterns, to one pattern from an offset, and to the end of a text.
 */
#include "regex_radix_tree/common_prefix.h"

#include <gtest/gtest.h>

#include <string>

namespace mavlen::regex_radix_tree {
namespace {

struct PrefixCase {
  std::string a;
  std::string b;
  std::string expected;  // the shared prefix text
};

class CommonPrefixTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(CommonPrefixTest, CutsOnlyWhereThePatternMayBeCut) {
  const auto& c = GetParam();
  EXPECT_EQ(c.a.substr(0, common_prefix_length(c.a, c.b)), c.expected);
  // The length must not depend on which pattern comes first.
  EXPECT_EQ(common_prefix_length(c.a, c.b), common_prefix_length(c.b, c.a));
}

// The first pair shares six bytes up to and including the backslash, but a cut there would split
// the escape, so the prefix ends at five. In the last pair the two characters share their first
// byte, and the cut falls back to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CommonPrefixTest,
    ::testing::Values(
        PrefixCase{"/blog\\.html", "/blog\\-x", "/blog"},
        PrefixCase{"/a/(?:[0-9]+)", "/a/(?:[a-z]+)", "/a/"}, PrefixCase{"/x\\.y", "/x\\-y", "/x"},
        PrefixCase{"(?:[a-z]+)", "(?:[0-9]+)", ""},
        PrefixCase{"(?:[a-z]+)", "(?:[a-z]+)/x", "(?:[a-z]+)"},
        PrefixCase{"/same", "/same", "/same"}, PrefixCase{"", "/a", ""},
        // An escaped backslash is a complete character; an escaped parenthesis opens no group.
        PrefixCase{"\\\\a", "\\\\b", "\\\\"}, PrefixCase{"\\(a", "\\(b", "\\("},
        // Nested groups are never split, whatever they share inside.
        PrefixCase{"/(?:a(?:b)c)x", "/(?:a(?:b)d)x", "/"},
        PrefixCase{"/(?:a)(?:b)1", "/(?:a)(?:b)2", "/(?:a)(?:b)"},
        // Character classes get no special treatment: "(" in a class opens a group.
        PrefixCase{"[(]a", "[(]b", "["},
        // After an unbalanced ")" no cut point follows.
        PrefixCase{"a)bc", "a)bd", "a"},
        // Multi-byte characters are compared whole.
        PrefixCase{"/\xC3\xA9"
                   "1",
                   "/\xC3\xA9"
                   "2",
                   "/\xC3\xA9"},
        PrefixCase{"/\xC3\xA9", "/\xC3\xA8", "/"}));

// from and expected are byte offsets into pattern, and expected is one past the segment's last
// byte. It is npos when nothing is left or the segment is unfinished.
struct SegmentCase {
  std::string pattern;
  std::size_t from;
  std::size_t expected;
};

class FirstSegmentTest : public ::testing::TestWithParam<SegmentCase> {};

TEST_P(FirstSegmentTest, EndsAtTheNextCutPoint) {
  const auto& c = GetParam();
  EXPECT_EQ(first_segment_end(c.pattern, c.from), c.expected);
}

// In /(?:x)y the group that starts at 1 is one segment and ends at 6. An unclosed group or a lone
// backslash has no end.
INSTANTIATE_TEST_SUITE_P(Table, FirstSegmentTest,
                         ::testing::Values(SegmentCase{"/a", 0, 1}, SegmentCase{"/a", 1, 2},
                                           SegmentCase{"/a", 2, std::string_view::npos},
                                           SegmentCase{"/(?:x)y", 1, 6}, SegmentCase{"/\\.y", 1, 3},
                                           SegmentCase{"/(?:x", 1, std::string_view::npos},
                                           SegmentCase{"/\\", 1, std::string_view::npos},
                                           SegmentCase{"\xC3\xA9", 0, 2}));

// An odd number of trailing backslashes leaves the last one without a character to escape; an even
// number forms complete pairs.
TEST(DanglingEscape, CountsTrailingBackslashes) {
  EXPECT_TRUE(ends_with_dangling_escape("/a\\"));
  EXPECT_FALSE(ends_with_dangling_escape("/a\\\\"));
  EXPECT_TRUE(ends_with_dangling_escape("\\\\\\"));
  EXPECT_FALSE(ends_with_dangling_escape("/a"));
  EXPECT_FALSE(ends_with_dangling_escape(""));
}

}  // namespace
}  // namespace mavlen::regex_radix_tree
