/*
 * Turns rules into routes with route_from_rule and compares the parts of the result: path and
 * query, host, headers, id, priority and the JSON text. Two parameterized suites run tables of
 * small cases, one for paths with queries and one for single header conditions, while the plain
 * tests look at whole rules. A path or host that uses no marker must become literal text and one
 * that uses a marker a regular expression, so the checks ask the accessor of the expected form.
 */
#include "router/route.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/rule_json.h"
#include "json/json_writer.h"

namespace mavlen::router {
namespace {

using Type = RouteHeaderKind::Type;

// Everything not given here keeps the default of api::Rule, so a test sets just the fields it is
// about.
api::Rule rule_with(std::string path, std::optional<std::string> query = std::nullopt) {
  api::Rule rule;
  rule.id = "r1";
  rule.source.path = std::move(path);
  rule.source.query = std::move(query);
  return rule;
}

api::Marker marker(std::string name, std::string regex) {
  return api::Marker{std::move(name), std::move(regex), std::nullopt};
}

struct PathCase {
  std::string name;
  std::string path;
  std::optional<std::string> query;
  std::vector<api::Marker> markers;
  bool ignore_case;
  // Expected literal text, or the expected marker regex when `dynamic`.
  std::string expected;
  // Chooses the accessor that must be non-null: marker_string() for a pattern, static_text() for a
  // literal.
  bool dynamic;
};

class RoutePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(RoutePathTest, CompilesPathAndQuery) {
  const PathCase& c = GetParam();
  api::Rule rule = rule_with(c.path, c.query);
  // Cases without markers leave the field as api::Rule sets it instead of assigning an empty list.
  if (!c.markers.empty()) {
    rule.markers = c.markers;
  }
  api::RouterConfig config;
  config.ignore_path_and_query_case = c.ignore_case;
  const Route route = route_from_rule(rule, config);
  if (c.dynamic) {
    // ASSERT ends the test on null, so the two lines below cannot dereference it.
    ASSERT_NE(route.path_and_query.marker_string(), nullptr);
    EXPECT_EQ(route.path_and_query.marker_string()->regex, c.expected);
    EXPECT_EQ(route.path_and_query.marker_string()->ignore_case, c.ignore_case);
  } else {
    ASSERT_NE(route.path_and_query.static_text(), nullptr);
    EXPECT_EQ(*route.path_and_query.static_text(), c.expected);
  }
}

// Query parameters are sorted, so "utm_source=x&b=2&a=1" becomes "a=1&b=2&utm_source=x", and a
// query that holds no parameters, such as "&&", adds not even the "?". Ignoring case lower-cases a
// literal, while a pattern carries the flag. Bytes outside ASCII are percent-encoded inside marker
// expressions too: "é+" turns into "%C3%A9+", where the "+" then repeats just the "9". In
// "/@idx/@id" the longer name has to win for "@idx", although "id" is listed first.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoutePathTest,
    ::testing::Values(
        PathCase{"SortedQueryKeepsMarketing",
                 "/a",
                 "utm_source=x&b=2&a=1",
                 {},
                 false,
                 "/a?a=1&b=2&utm_source=x",
                 false},
        PathCase{"EmptySortedQueryAddsNothing", "/a", "&&", {}, false, "/a", false},
        PathCase{"EmptyQuery", "/a", "", {}, false, "/a", false},
        PathCase{"NonAsciiPathEncoded", "/café", std::nullopt, {}, false, "/caf%C3%A9", false},
        PathCase{"ControlBytesEncoded", "/a\tb\x7f", std::nullopt, {}, false, "/a%09b%7F", false},
        PathCase{"EmptyPath", "", std::nullopt, {}, false, "", false},
        PathCase{"LiteralLowerCasedWhenIgnoringCase", "/A/B", "Q=X", {}, true, "/a/b?q=x", false},
        PathCase{"MarkerExpressionEncoded",
                 "/@name",
                 std::nullopt,
                 {marker("name", "é+")},
                 false,
                 "/(?:%C3%A9+)",
                 true},
        PathCase{"MarkerInQuery",
                 "/a",
                 "id=@id",
                 {marker("id", "[0-9]+")},
                 true,
                 "/a\\?id=(?:[0-9]+)",
                 true},
        PathCase{
            "UnusedMarkerStaysLiteral", "/a", std::nullopt, {marker("b", "x")}, false, "/a", false},
        PathCase{"PrefixNamedMarkers",
                 "/@idx/@id",
                 std::nullopt,
                 {marker("id", "[0-9]+"), marker("idx", "[a-z]+")},
                 false,
                 "/(?:[a-z]+)/(?:[0-9]+)",
                 true}),
    [](const auto& info) { return info.param.name; });

TEST(RouteFromRuleTest, CopiesSchemeMethodsIdAndNegatesRank) {
  struct Case {
    std::uint16_t rank;
    std::int64_t priority;
  };
  // Rank is unsigned and 16 bits wide, priority signed and 64 bits wide, so the negation fits over
  // the whole range, up to 65535 giving -65535.
  for (const Case& c : {Case{0, 0}, Case{10, -10}, Case{65535, -65535}}) {
    api::Rule rule = rule_with("/x");
    rule.id = "id-" + std::to_string(c.rank);
    rule.rank = c.rank;
    rule.source.scheme = "https";
    rule.source.methods = std::vector<std::string>{"POST", "GET"};
    const Route route = route_from_rule(rule, {});
    EXPECT_EQ(route.priority, c.priority);
    EXPECT_EQ(route.id, rule.id);
    EXPECT_EQ(route.scheme, "https");
    EXPECT_EQ(route.methods, rule.source.methods);
    // The handler is compared with the entire rule, so a field lost on the way would show.
    EXPECT_EQ(route.handler, rule);
    EXPECT_FALSE(route.host.has_value());
  }
}

TEST(RouteFromRuleTest, HostFollowsHostCase) {
  api::Rule rule = rule_with("/");
  rule.source.host = "WWW.Example.com";
  api::RouterConfig config;
  // The temporary route lives until the end of the full expression, so the text pointed to still
  // exists while it is compared.
  EXPECT_EQ(*route_from_rule(rule, config).host->static_text(), "WWW.Example.com");
  config.ignore_host_case = true;
  EXPECT_EQ(*route_from_rule(rule, config).host->static_text(), "www.example.com");

  rule.source.host = "@sub.Example.com";
  rule.markers = std::vector<api::Marker>{marker("sub", "[a-z]+")};
  const Route dynamic = route_from_rule(rule, config);
  ASSERT_NE(dynamic.host->marker_string(), nullptr);
  // A pattern keeps the capital "E" even when host case is ignored, since lower-casing could
  // change the meaning of an expression; the ignore_case flag does the work instead. The literal
  // dots are escaped so that they match only dots.
  EXPECT_EQ(dynamic.host->marker_string()->regex, "(?:[a-z]+)\\.Example\\.com");
  EXPECT_TRUE(dynamic.host->marker_string()->ignore_case);
}

struct HeaderCase {
  std::string name;
  api::Header header;
  bool ignore_header_case;
  // Empty when the condition is dropped.
  std::optional<RouteHeaderKind> expected;
};

class RouteHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(RouteHeaderTest, ConvertsOrDrops) {
  const HeaderCase& c = GetParam();
  api::Rule rule = rule_with("/");
  // Every case has this marker, but only a value containing "@tok" uses it.
  rule.markers = std::vector<api::Marker>{marker("tok", "[A-Z]+")};
  rule.source.headers = std::vector<api::Header>{c.header};
  api::RouterConfig config;
  config.ignore_header_case = c.ignore_header_case;
  const Route route = route_from_rule(rule, config);
  // A condition that cannot be converted disappears without failing the rule, which leaves the
  // route with no headers at all.
  if (!c.expected) {
    EXPECT_TRUE(route.headers.empty());
    return;
  }
  ASSERT_EQ(route.headers.size(), 1u);
  EXPECT_EQ(route.headers[0].name, c.header.name);
  EXPECT_EQ(route.headers[0].kind, *c.expected);
}

// Text conditions leave the last field unset, because only MatchRegex carries a marker string.
RouteHeaderKind text_kind(Type type, std::string value) {
  return RouteHeaderKind{type, std::move(value), std::nullopt};
}

// The result expected for "X-@tok" with [A-Z]+ as the marker: the hyphen is escaped, regex uses an
// unnamed group for matching, and capture uses a group named after the marker.
MarkerString tok_regex(bool ignore_case) {
  return MarkerString{
      "X\\-(?:[A-Z]+)", "X\\-(?P<tok>[A-Z]+)", {{"tok", "(?P<tok>[A-Z]+)"}}, ignore_case};
}

// Condition words are compared exactly, so "equals" and "IS_DEFINED" are dropped. Words that
// compare a value need one, but an empty value counts: "starts_with" with "" is kept, while
// "is_equals" without a value is dropped. A match_regex value that uses no marker is dropped as
// well. Lower-casing reaches beyond ASCII, as "ÀB" becoming "àb" shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, RouteHeaderTest,
    ::testing::Values(
        HeaderCase{"IsDefined",
                   {"X-A", "is_defined", std::nullopt},
                   false,
                   RouteHeaderKind{Type::IsDefined, "", std::nullopt}},
        HeaderCase{"IsNotDefinedIgnoresValue",
                   {"X-A", "is_not_defined", "v"},
                   false,
                   RouteHeaderKind{Type::IsNotDefined, "", std::nullopt}},
        HeaderCase{"EqualsKeepsCase",
                   {"X-A", "is_equals", "FooBar"},
                   false,
                   text_kind(Type::IsEquals, "FooBar")},
        HeaderCase{"EqualsLowerCased",
                   {"X-A", "is_equals", "FooBar"},
                   true,
                   text_kind(Type::IsEquals, "foobar")},
        HeaderCase{
            "NotEqual", {"X-A", "is_not_equal_to", "B"}, false, text_kind(Type::IsNotEqualTo, "B")},
        HeaderCase{"Contains", {"X-A", "contains", "B"}, false, text_kind(Type::Contains, "B")},
        HeaderCase{"DoesNotContain",
                   {"X-A", "does_not_contain", "ÀB"},
                   true,
                   text_kind(Type::DoesNotContain, "àb")},
        HeaderCase{"EndsWith", {"X-A", "ends_with", "B"}, false, text_kind(Type::EndsWith, "B")},
        HeaderCase{
            "StartsWith", {"X-A", "starts_with", ""}, false, text_kind(Type::StartsWith, "")},
        HeaderCase{
            "EqualsWithoutValueDropped", {"X-A", "is_equals", std::nullopt}, false, std::nullopt},
        HeaderCase{"UnknownWordDropped", {"X-A", "equals", "B"}, false, std::nullopt},
        HeaderCase{"WordCaseMatters", {"X-A", "IS_DEFINED", std::nullopt}, false, std::nullopt},
        HeaderCase{"RegexNotLowerCased",
                   {"X-A", "match_regex", "X-@tok"},
                   true,
                   RouteHeaderKind{Type::MatchRegex, "", tok_regex(true)}},
        HeaderCase{"RegexWithoutMarkerDropped", {"X-A", "match_regex", "abc"}, false, std::nullopt},
        HeaderCase{
            "RegexWithoutValueDropped", {"X-A", "match_regex", std::nullopt}, false, std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The unknown word in the middle is dropped and its neighbours keep the rule's order; sorting by
// name would put "A" first.
TEST(RouteFromRuleTest, KeepsSurvivingHeadersInOrder) {
  api::Rule rule = rule_with("/");
  rule.source.headers = std::vector<api::Header>{
      {"B", "is_defined", std::nullopt}, {"C", "bogus", std::nullopt}, {"A", "contains", "x"}};
  const Route route = route_from_rule(rule, {});
  ASSERT_EQ(route.headers.size(), 2u);
  EXPECT_EQ(route.headers[0].name, "B");
  EXPECT_EQ(route.headers[1].name, "A");
}

// One marker expression does not compile, the name "a" is defined twice and one name is empty, yet
// conversion must still deliver a pattern. Converting does not depend on the expression being
// valid.
TEST(RouteFromRuleTest, StrangeMarkersNeverFail) {
  api::Rule rule = rule_with("/@a/@ab/@");
  std::vector<api::Marker> markers = {marker("a", "("), marker("ab", "[0-9]+"), marker("a", "x"),
                                      marker("", "y")};
  // None of these names occurs in the path, so they only add bulk to the marker list.
  for (int i = 0; i < 10000; ++i) {
    markers.push_back(marker("m" + std::to_string(i), "[a-z]"));
  }
  rule.markers = markers;
  const Route route = route_from_rule(rule, {});
  ASSERT_NE(route.path_and_query.marker_string(), nullptr);
}

TEST(RouteJsonTest, WritesKeysInOrder) {
  api::Rule rule = rule_with("/a/@id", "b=1");
  rule.id = "r9";
  rule.rank = 3;
  rule.markers = std::vector<api::Marker>{marker("id", "[0-9]+")};
  rule.source.host = "h";
  rule.source.headers = std::vector<api::Header>{{"X-A", "is_defined", std::nullopt},
                                                 {"X-B", "is_equals", "v"},
                                                 {"X-C", "match_regex", "@id"}};
  const Route route = route_from_rule(rule, {});
  const std::string json = json::to_json(route);
  const std::string handler = json::to_json(rule);
  // The raw strings need the delimiter j because the text contains a closing parenthesis followed
  // by a quote, which would end an undelimited one. Values that are not set are written as null, a
  // kind without a value as a plain string and a kind with one as an object with a single key. The
  // doubled backslash before "?" is the expression's escape, escaped again for JSON, and priority
  // -3 comes from rank 3.
  const std::string expected =
      R"j({"handler":)j" + handler +
      R"j(,"scheme":null,"host":{"Static":"h"},"methods":null,)j"
      R"j("path_and_query":{"Dynamic":{"regex":"/a/(?:[0-9]+)\\?b=1",)j"
      R"j("capture":"/a/(?P<id>[0-9]+)\\?b=1","ignore_case":false,)j"
      R"j("markers":{"id":"(?P<id>[0-9]+)"}}},)j"
      R"j("headers":[{"kind":"IsDefined","name":"X-A"},{"kind":{"IsEquals":"v"},"name":"X-B"},)j"
      R"j({"kind":{"MatchRegex":{"regex":"(?:[0-9]+)","capture":"(?P<id>[0-9]+)",)j"
      R"j("ignore_case":false,"markers":{"id":"(?P<id>[0-9]+)"}}},"name":"X-C"}],)j"
      R"j("id":"r9","priority":-3})j";
  EXPECT_EQ(json, expected);
}

}  // namespace
}  // namespace mavlen::router
