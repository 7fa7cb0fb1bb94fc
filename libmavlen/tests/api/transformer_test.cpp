/*
 * Runs a table of transformer descriptions through prepare_transformer and compares each result
 * with the prepared value expected, or with nullopt where the description is to be ignored. A
 * description pairs an optional type text with an optional map of option texts. The rows go from
 * types that need no options, through absent and unknown types, to replace and slice, which read
 * two options each.
 */
#include "api/transformer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace mavlen::api {
namespace {

namespace prepared = router::transformer;

using Options = std::map<std::string, std::string>;

TEST(PrepareTransformer, BuildsOrIgnoresByTypeAndOptions) {
  struct Case {
    const char* name;
    Transformer transformer;
    // nullopt means that no transformer comes out; it is an ordinary result here, not a thrown
    // error.
    std::optional<prepared::PreparedTransformer> expected;
  };
  // For slice, a missing key and an unreadable number differ: without "from" or "to" the result is
  // nullopt, while an unreadable "from" counts as 0 and an unreadable "to" as no end. One leading
  // plus is accepted, so "+07" gives 7, but "-1", "++1" and " 1" are unreadable.
  // 18446744073709551616 is one past the 64-bit maximum, so it gives no end.
  const Case cases[] = {
      {"camelize", {"camelize", std::nullopt}, prepared::Camelize{}},
      {"dasherize", {"dasherize", Options{{"ignored", "x"}}}, prepared::Dasherize{}},
      {"lowercase", {"lowercase", std::nullopt}, prepared::Lowercase{}},
      {"underscorize", {"underscorize", std::nullopt}, prepared::Underscorize{}},
      {"uppercase", {"uppercase", std::nullopt}, prepared::Uppercase{}},
      {"absent type", {std::nullopt, Options{{"something", "a"}, {"with", "b"}}}, std::nullopt},
      {"unknown type", {"reverse", std::nullopt}, std::nullopt},
      {"type is case-sensitive", {"Uppercase", std::nullopt}, std::nullopt},
      {"replace",
       {"replace", Options{{"something", "a"}, {"with", "b"}}},
       prepared::Replace{"a", "b"}},
      {"replace with empty texts",
       {"replace", Options{{"something", ""}, {"with", ""}}},
       prepared::Replace{"", ""}},
      {"replace without options", {"replace", std::nullopt}, std::nullopt},
      {"replace without with", {"replace", Options{{"something", "a"}}}, std::nullopt},
      {"replace without something", {"replace", Options{{"with", "b"}}}, std::nullopt},
      {"slice", {"slice", Options{{"from", "2"}, {"to", "3"}}}, prepared::Slice{2, 3}},
      {"slice with plus signs",
       {"slice", Options{{"from", "+5"}, {"to", "+07"}}},
       prepared::Slice{5, 7}},
      {"slice with unreadable to",
       {"slice", Options{{"from", "2"}, {"to", "end"}}},
       prepared::Slice{2, std::nullopt}},
      {"slice with unreadable from",
       {"slice", Options{{"from", "-1"}, {"to", "4"}}},
       prepared::Slice{0, 4}},
      {"slice with empty numbers",
       {"slice", Options{{"from", ""}, {"to", "+"}}},
       prepared::Slice{0, std::nullopt}},
      {"slice with spaces",
       {"slice", Options{{"from", " 1"}, {"to", "2 "}}},
       prepared::Slice{0, std::nullopt}},
      {"slice with two signs",
       {"slice", Options{{"from", "++1"}, {"to", "1.5"}}},
       prepared::Slice{0, std::nullopt}},
      {"slice at 64-bit limit",
       {"slice", Options{{"from", "18446744073709551615"}, {"to", "18446744073709551616"}}},
       prepared::Slice{18446744073709551615ULL, std::nullopt}},
      {"slice without to", {"slice", Options{{"from", "1"}}}, std::nullopt},
      {"slice without from", {"slice", Options{{"to", "1"}}}, std::nullopt},
      {"slice without options", {"slice", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The row name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(prepare_transformer(c.transformer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mavlen::api
