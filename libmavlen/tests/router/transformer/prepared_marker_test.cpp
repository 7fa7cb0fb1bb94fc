/*
 * Covers the two steps that turn a rule's markers into text: prepare_markers converts them with
 * their transformers, and substitute_markers puts transformed values in place of "@name"
 * placeholders. Order matters in both, since markers are applied as listed and each value passes
 * through its transformers in sequence.
 */
#include "router/transformer/prepared_marker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace mavlen::router::transformer {
namespace {

using Options = std::map<std::string, std::string>;

// Takes the list by value and moves it in, so a test can pass a braced list directly. The id and
// path are fixed filler, as the assertions look only at markers.
api::Rule rule_with(std::vector<api::Marker> markers) {
  api::Rule rule;
  rule.id = "r";
  rule.source.path = "/";
  rule.markers = std::move(markers);
  return rule;
}

TEST(PrepareMarkers, KeepsRuleOrderAndDropsIgnoredTransformers) {
  // Of the four transformers on "idx", "bogus" is an unknown type and the first replace lacks
  // "with". The remaining two keep their relative order, and "id", which has no transformer list,
  // is still kept as a marker.
  const api::Rule rule = rule_with({
      {"idx", "[a-z]+",
       std::vector<api::Transformer>{{"uppercase", std::nullopt},
                                     {"bogus", std::nullopt},
                                     {"replace", Options{{"something", "A"}}},
                                     {"replace", Options{{"something", "A"}, {"with", "x"}}}}},
      {"id", "[0-9]+", std::nullopt},
  });
  const std::vector<PreparedMarker> expected = {
      {"idx", {Uppercase{}, Replace{"A", "x"}}},
      {"id", {}},
  };
  EXPECT_EQ(prepare_markers(rule), expected);
  EXPECT_TRUE(prepare_markers(rule_with({})).empty());
  // The markers field stays as default construction leaves it, unlike the empty list assigned in
  // the check above.
  api::Rule without;
  EXPECT_TRUE(prepare_markers(without).empty());
}

TEST(SubstituteMarkers, ReplacesPlaceholdersInMarkerOrder) {
  struct Case {
    const char* name;
    const char* text;
    std::map<std::string, std::string> values;
    std::vector<PreparedMarker> markers;
    const char* expected;
  };
  // With "id" listed first, "/@idx" becomes "/1x", after which "@idx" no longer occurs and the
  // value "2" goes unused. In "transformers in order", "abc" becomes "ABC" and then "xBC" before
  // it replaces "@v".
  const Case cases[] = {
      {"plain", "/p/@id", {{"id", "42"}}, {{"id", {}}}, "/p/42"},
      {"every occurrence", "/@id/@id", {{"id", "7"}}, {{"id", {}}}, "/7/7"},
      // The rule's order, not the longest name first: "@id" eats the start of "@idx".
      {"rule order", "/@idx", {{"id", "1"}, {"idx", "2"}}, {{"id", {}}, {"idx", {}}}, "/1x"},
      {"longer first when listed first",
       "/@idx",
       {{"id", "1"}, {"idx", "2"}},
       {{"idx", {}}, {"id", {}}},
       "/2"},
      {"no value keeps the placeholder",
       "/@id/@slug",
       {{"id", "1"}},
       {{"id", {}}, {"slug", {}}},
       "/1/@slug"},
      {"value without marker is unused", "/@x", {{"x", "1"}}, {}, "/@x"},
      {"transformers in order",
       "/@v",
       {{"v", "abc"}},
       {{"v", {Uppercase{}, Replace{"A", "x"}}}},
       "/xBC"},
      {"slice", "/@v", {{"v", "abcdef"}}, {{"v", {Slice{2, std::nullopt}}}}, "/cdef"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(substitute_markers(c.text, c.values, c.markers), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace mavlen::router::transformer
