/*
 * Checks when a pattern can be treated as plain text, and that doing so never changes what RE2
 * would answer. A table fixes which patterns unescape to a literal and which give none. A sweep
 * over printable ASCII then holds every literal it gets to RE2, and a last table compares whole
 * node matches with a freshly compiled regex under both anchorings.
 */
#include "regex_radix_tree/literal_pattern.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <vector>

#include "regex_radix_tree/node_expression.h"
#include "regex_radix_tree/tree_context.h"

namespace mavlen::regex_radix_tree {
namespace {

struct LiteralCase {
  // Regex source as RE2 reads it, after C++ has removed its own layer of backslashes.
  std::string pattern;
  bool ignore_case;
  // nullopt means the pattern is not plain text; the empty pattern is plain text and gives an
  // empty string instead.
  std::optional<std::string> expected;
};

class LiteralTextTest : public ::testing::TestWithParam<LiteralCase> {};

TEST_P(LiteralTextTest, RecognisesPlainText) {
  const auto& c = GetParam();
  EXPECT_EQ(literal_text(c.pattern, c.ignore_case), c.expected) << c.pattern;
}

// Ignoring case, "/2024/\\." is still plain text because it holds no letters, while "/a" is not,
// as it must also match "/A".
INSTANTIATE_TEST_SUITE_P(
    Table, LiteralTextTest,
    ::testing::Values(
        LiteralCase{"/blog\\.html", false, "/blog.html"},
        LiteralCase{"/a-b_c~d", false, "/a-b_c~d"}, LiteralCase{"", false, ""},
        LiteralCase{"/a\\-\\/\\?", false, "/a-/?"},
        LiteralCase{"/caf\xC3\xA9", false, "/caf\xC3\xA9"},
        LiteralCase{"/2024/\\.", true, "/2024/."}, LiteralCase{"/a", true, std::nullopt},
        LiteralCase{"/caf\xC3\xA9", true, std::nullopt},
        LiteralCase{"/a(?:b)", false, std::nullopt}, LiteralCase{"/a.b", false, std::nullopt},
        LiteralCase{"/a{2}", false, std::nullopt}, LiteralCase{"/a$", false, std::nullopt},
        LiteralCase{"/a\\", false, std::nullopt}, LiteralCase{"\\d", false, std::nullopt},
        LiteralCase{"\\_", false, std::nullopt},
        LiteralCase{"/\xC3", false, std::nullopt},            // truncated
        LiteralCase{"/\xC0\xAF", false, std::nullopt},        // overlong
        LiteralCase{"/\xED\xA0\x80", false, std::nullopt}));  // surrogate

// Plain text must mean the same under RE2: each escaped punctuation character and each plain
// printable character matches itself alone.
TEST(LiteralText, AgreesWithRe2OnEveryAsciiCharacter) {
  for (int c = 0x20; c < 0x7F; ++c) {
    const std::string ch(1, static_cast<char>(c));
    for (const std::string& pattern : {ch, "\\" + ch}) {
      const auto literal = literal_text(pattern, false);
      // Declining is no failure here: only patterns reported as literal are held to RE2, so "\\d"
      // may give nothing but must not give "d".
      if (!literal) {
        continue;
      }
      re2::RE2 regex("^" + pattern + "$");
      ASSERT_TRUE(regex.ok()) << pattern;
      EXPECT_EQ(*literal, ch) << pattern;
      EXPECT_TRUE(re2::RE2::PartialMatch(ch, regex)) << pattern;
    }
  }
}

struct AgreementCase {
  std::string pattern;
  bool ignore_case;
  std::string value;
};

class LiteralMatchTest : public ::testing::TestWithParam<AgreementCase> {};

TEST_P(LiteralMatchTest, TextComparisonGivesTheExpressionsAnswer) {
  const auto& c = GetParam();
  TreeContext context(TreeOptions{});
  for (Anchoring anchoring : {Anchoring::kStart, Anchoring::kStartAndEnd}) {
    // Built anew for each anchoring, so nothing kept from the first comparison can affect the
    // second.
    NodeExpression expression(c.pattern, c.ignore_case);
    const auto regex = compile_anchored(c.pattern, anchoring, c.ignore_case);
    // PartialMatch returns false on a regex that failed to compile, which could pass for
    // agreement.
    ASSERT_TRUE(regex->ok());
    EXPECT_EQ(expression.matches(c.value, c.pattern, anchoring, c.ignore_case, context),
              re2::RE2::PartialMatch(c.value, *regex))
        << c.pattern << " / " << c.value;
  }
}

// Several values separate the anchorings: "/blog.html/x" matches with only the start anchored but
// not with both ends. "/a\n" does the same, since RE2's "$" does not match before a final newline
// here.
INSTANTIATE_TEST_SUITE_P(Table, LiteralMatchTest,
                         ::testing::Values(AgreementCase{"/blog\\.html", false, "/blog.html"},
                                           AgreementCase{"/blog\\.html", false, "/blogxhtml"},
                                           AgreementCase{"/blog\\.html", false, "/blog.html/x"},
                                           AgreementCase{"/blog", false, "x/blog"},
                                           AgreementCase{"/blog", false, "/BLOG"},
                                           AgreementCase{"/2024/", true, "/2024/x"},
                                           AgreementCase{"", false, ""},
                                           AgreementCase{"", false, "x"},
                                           AgreementCase{"/caf\xC3\xA9", false, "/caf\xC3\xA9"},
                                           AgreementCase{"/a", false, "/a\n"}));

}  // namespace
}  // namespace mavlen::regex_radix_tree
