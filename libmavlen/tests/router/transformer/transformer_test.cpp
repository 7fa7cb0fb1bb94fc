/*
 * Checks that apply_transformer runs the right operation for each prepared kind, and that
 * apply_transformers feeds the result of one into the next. The single-kind rows are samples of
 * each operation, including upper-casing that lengthens the text.
 */
#include "router/transformer/transformer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mavlen::router::transformer {
namespace {

TEST(Transformer, AppliesEachKind) {
  struct Case {
    PreparedTransformer transformer;
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {Camelize{}, "foo_bar-baz", "fooBarBaz"},
      {Dasherize{}, "ParseHTMLDocument", "parse-html-document"},
      {Underscorize{}, "fooBar2Baz", "foo_bar2_baz"},
      {Lowercase{}, "AbC \xC3\x89", "abc \xC3\xA9"},
      {Uppercase{},
       "stra\xC3\x9F"
       "e",
       "STRASSE"},
      {Uppercase{}, "abc", "ABC"},
      {Replace{"a", "b"}, "banana", "bbnbnb"},
      {Slice{2, 3}, "abcdef", "c"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(apply_transformer(c.transformer, c.value), c.expected) << c.value;
  }
}

TEST(Transformer, AppliesInListOrder) {
  // The same two steps give different results by order: upper-casing first creates the "A" that
  // the replace then finds, while replacing first finds no "A" in "abc" and changes nothing.
  const std::vector<PreparedTransformer> upper_then_replace = {Uppercase{}, Replace{"A", "x"}};
  EXPECT_EQ(apply_transformers(upper_then_replace, "abc"), "xBC");
  const std::vector<PreparedTransformer> replace_then_upper = {Replace{"A", "x"}, Uppercase{}};
  EXPECT_EQ(apply_transformers(replace_then_upper, "abc"), "ABC");
  EXPECT_EQ(apply_transformers({}, "abc"), "abc");
}

}  // namespace
}  // namespace mavlen::router::transformer
