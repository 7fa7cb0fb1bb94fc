#include "router/transformer/word_case.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavlen::router::transformer {
namespace {

struct WordCase {
  const char* input;
  const char* camel;
  const char* dashed;
  const char* underscored;
};

TEST(WordCase, ConvertsWordsTable) {
  const WordCase cases[] = {
      {"foo_bar-baz", "fooBarBaz", "foo-bar-baz", "foo_bar_baz"},
      {"ParseHTMLDocument", "parseHtmlDocument", "parse-html-document", "parse_html_document"},
      {"fooBar2Baz", "fooBar2Baz", "foo-bar2-baz", "foo_bar2_baz"},
      {"  Hello,  World! ", "helloWorld", "hello-world", "hello_world"},
      {"HTML", "html", "html", "html"},
      {"__a__b__", "aB", "a-b", "a_b"},
      {"ABC1Def", "abc1Def", "abc1-def", "abc1_def"},
      {"version 2.0 release", "version2.0Release", "version-2.0-release", "version_2.0_release"},
      // Apostrophe and period between letters stay inside a word.
      {"don't stop", "don'tStop", "don't-stop", "don't_stop"},
      {"e.g. this", "e.gThis", "e.g-this", "e.g_this"},
      // No letter or digit at all.
      {"", "", "", ""},
      {" -_!? ", "", "", ""},
      // Non-ASCII letters: the sharp s has no single upper-case letter, the final sigma rule
      // applies to every lower-cased word.
      {"\xC3\xA9t\xC3\xA9 caf\xC3\xA9",
       "\xC3\xA9t\xC3\xA9"
       "Caf\xC3\xA9",
       "\xC3\xA9t\xC3\xA9-caf\xC3\xA9", "\xC3\xA9t\xC3\xA9_caf\xC3\xA9"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",  // "ΟΔΟΣ ΟΔΟΣ"
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82\xCE\x9F\xCE\xB4\xCE\xBF\xCF\x82",   // "οδοςΟδος"
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82-\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
       "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82_\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},
      {"a \xCE\x91\xCE\xA3", "a\xCE\x91\xCF\x82", "a-\xCE\xB1\xCF\x82",  // "ΑΣ" -> "Ας" / "ας"
       "a_\xCE\xB1\xCF\x82"},
      {"a \xC3\x9F"
       "ig",
       "aSSig",
       "a-\xC3\x9F"
       "ig",
       "a_\xC3\x9F"
       "ig"},
  };
  for (const WordCase& c : cases) {
    EXPECT_EQ(camelize(c.input), c.camel) << c.input;
    EXPECT_EQ(dasherize(c.input), c.dashed) << c.input;
    EXPECT_EQ(underscorize(c.input), c.underscored) << c.input;
  }
}

TEST(WordCase, SplitsWordsKeepingTheirCase) {
  const std::vector<std::string> expected = {"Parse", "HTML", "Document", "x2", "Y"};
  EXPECT_EQ(split_words("ParseHTMLDocument x2Y"), expected);
}

TEST(WordCase, IllFormedInputGivesWellFormedOutput) {
  // A truncated sequence reads as U+FFFD, which is no letter: it splits words and is dropped.
  EXPECT_EQ(dasherize(std::string_view("ab\xC3"
                                       "cd",
                                       5)),
            "ab-cd");
  EXPECT_EQ(camelize(std::string_view("\xE2\x82", 2)), "");
}

}  // namespace
}  // namespace mavlen::router::transformer
