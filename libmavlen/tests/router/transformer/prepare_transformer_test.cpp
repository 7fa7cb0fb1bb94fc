/*
 * Runs prepare_transformer over a table of api::Transformer values, each an optional type text
 * plus an optional options map, and compares the optional result with the expected prepared kind.
 * The table pins that type names match exactly, that replace and slice need both of their keys,
 * and that an unusable entry gives an empty optional. A slice number that is present but
 * unreadable does not reject the entry: `from` falls back to 0 and `to` to no limit.
 */
#include "router/transformer/prepare_transformer.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace mavlen::router::transformer {
namespace {

using Options = std::map<std::string, std::string>;

TEST(PrepareTransformer, BuildsOrIgnoresByTypeAndOptions) {
  struct Case {
    const char* name;
    api::Transformer transformer;
    // Empty means the transformer is ignored. Comparing optionals checks in one step whether
    // something was built and which kind and fields it has.
    std::optional<PreparedTransformer> expected;
  };
  // Numbers are read strictly: one leading plus and leading zeros pass, so "+07" gives 7, while
  // "-1", " 1", "2 ", "++1", "1.5" and a lone "+" are unreadable. 18446744073709551615 is the
  // largest 64-bit value and is kept; one more overflows and, as `to`, becomes nullopt.
  const Case cases[] = {
      {"camelize", {"camelize", std::nullopt}, Camelize{}},
      {"dasherize", {"dasherize", Options{{"ignored", "x"}}}, Dasherize{}},
      {"lowercase", {"lowercase", std::nullopt}, Lowercase{}},
      {"underscorize", {"underscorize", std::nullopt}, Underscorize{}},
      {"uppercase", {"uppercase", std::nullopt}, Uppercase{}},
      {"absent type", {std::nullopt, Options{{"something", "a"}, {"with", "b"}}}, std::nullopt},
      {"unknown type", {"reverse", std::nullopt}, std::nullopt},
      {"type is case-sensitive", {"Uppercase", std::nullopt}, std::nullopt},
      {"replace", {"replace", Options{{"something", "a"}, {"with", "b"}}}, Replace{"a", "b"}},
      {"replace with empty texts",
       {"replace", Options{{"something", ""}, {"with", ""}}},
       Replace{"", ""}},
      {"replace without options", {"replace", std::nullopt}, std::nullopt},
      {"replace without with", {"replace", Options{{"something", "a"}}}, std::nullopt},
      {"replace without something", {"replace", Options{{"with", "b"}}}, std::nullopt},
      {"slice", {"slice", Options{{"from", "2"}, {"to", "3"}}}, Slice{2, 3}},
      {"slice with plus signs", {"slice", Options{{"from", "+5"}, {"to", "+07"}}}, Slice{5, 7}},
      {"slice with unreadable to",
       {"slice", Options{{"from", "2"}, {"to", "end"}}},
       Slice{2, std::nullopt}},
      {"slice with unreadable from", {"slice", Options{{"from", "-1"}, {"to", "4"}}}, Slice{0, 4}},
      {"slice with empty numbers",
       {"slice", Options{{"from", ""}, {"to", "+"}}},
       Slice{0, std::nullopt}},
      {"slice with spaces",
       {"slice", Options{{"from", " 1"}, {"to", "2 "}}},
       Slice{0, std::nullopt}},
      {"slice with two signs",
       {"slice", Options{{"from", "++1"}, {"to", "1.5"}}},
       Slice{0, std::nullopt}},
      {"slice at 64-bit limit",
       {"slice", Options{{"from", "18446744073709551615"}, {"to", "18446744073709551616"}}},
       Slice{18446744073709551615ULL, std::nullopt}},
      {"slice without to", {"slice", Options{{"from", "1"}}}, std::nullopt},
      {"slice without from", {"slice", Options{{"to", "1"}}}, std::nullopt},
      {"slice without options", {"slice", std::nullopt}, std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share this one assertion, so the streamed name is what tells which row failed.
    EXPECT_EQ(prepare_transformer(c.transformer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mavlen::router::transformer
