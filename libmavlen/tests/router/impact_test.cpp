/*
 * Checks how a change set would alter a router's answers to example requests, and how such a
 * question is read from JSON. build() makes a router from short rule specs, example() describes a
 * request, and found() reduces a trace to the ids of the applied rules. impact() yields three
 * traces per example: against the router as it stands, with the changes applied, and with the new
 * and updated rules alone. The parsing tests need no router and call parse_impact() directly.
 */
#include "router/impact.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_writer.h"
#include "router/router.h"
#include "router_test_support.h"

namespace mavlen::router {
namespace {

using testing::make_rule;
using testing::RuleSpec;

// The config is moved into the router first and read back from there for each rule, because the
// parameter is left moved-from. Routes are thus built under the settings the router itself holds.
std::unique_ptr<Router> build(const std::vector<RuleSpec>& specs, api::RouterConfig config = {}) {
  auto router = std::make_unique<Router>(std::move(config));
  for (const RuleSpec& spec : specs) {
    router->insert(route_from_rule(make_rule(spec), router->config()));
  }
  return router;
}

// "id id " of the rules the trace's action steps applied, in order.
std::string found(const RouterTrace& trace) {
  std::string out;
  for (const auto& step : trace.action_traces) out += step.rule.id + " ";
  return out;
}

// An omitted method is stored as absent, which differs from an empty one: example("/a") is
// analysed, while example("/a", "") is skipped. No status code is given and must_match is false.
ImpactExample example(std::string url, std::optional<std::string> method = {},
                      std::optional<std::vector<ImpactExampleHeader>> headers = {}) {
  return ImpactExample{std::move(url), std::move(method), std::move(headers), std::nullopt, false};
}

TEST(ImpactTest, UpdateNewAndDeleteAreSeenBeforeAfterAndAlone) {
  auto router = build({{.id = "moved", .path = "/old"},
                       {.id = "kept", .path = "/kept"},
                       {.id = "gone", .path = "/gone"}});
  Impact question;
  // The update shares its id with an existing rule, so it replaces that rule and /old no longer
  // matches afterwards.
  question.change_set.update.push_back(make_rule({.id = "moved", .path = "/new"}));
  question.change_set.new_.push_back(make_rule({.id = "added", .path = "/added"}));
  question.change_set.delete_ = {"gone", "never-existed"};
  question.examples = {example("https://example.org/old"), example("/new"), example("/added"),
                       example("/gone"), example("/kept")};

  const std::vector<ImpactResultItem> items = impact(*router, question);
  ASSERT_EQ(items.size(), 5u);
  struct Expected {
    std::string before, after, unique;
  };
  // One row per example, in the same order. /new finds "moved" after the change and alone but not
  // before; /kept has an empty last column because an untouched rule is no part of the change set.
  const std::vector<Expected> expected = {{"moved ", "", ""},
                                          {"", "moved ", "moved "},
                                          {"", "added ", "added "},
                                          {"gone ", "", ""},
                                          {"kept ", "kept ", ""}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i].example, question.examples[i]);
    EXPECT_EQ(found(items[i].trace_before_update), expected[i].before) << i;
    EXPECT_EQ(found(items[i].trace_after_update), expected[i].after) << i;
    EXPECT_EQ(found(items[i].trace_unique), expected[i].unique) << i;
  }
  // The analysed router is unchanged.
  EXPECT_EQ(router->len(), 3u);
  // The length alone cannot prove this: three rules plus one added minus one deleted is three
  // again. That /old still matches shows the update was not applied to this router.
  EXPECT_EQ(router->match(http::Request::from_url("/old").value()).size(), 1u);
}

// Eight of the nine examples are refused: a control character in the URL, a space in the host, a
// malformed or empty method, a line break in a header value, a bad or empty header name, an empty
// URL. The last one passes, since a tab may stand inside a header value and the rule names no
// method, so POST matches it.
TEST(ImpactTest, ExamplesThatAreNotValidHttpRequestsAreSkipped) {
  auto router = build({{.id = "a", .path = "/a"}});
  Impact question;
  question.examples = {
      example("/a\x01"),
      example("http://exa mple.org/a"),
      example("/a", "GE T"),
      example("/a", ""),
      example("/a", std::nullopt, std::vector<ImpactExampleHeader>{{"X-A", "one\r\ntwo"}}),
      example("/a", std::nullopt, std::vector<ImpactExampleHeader>{{"Bad Name", "v"}}),
      example("/a", std::nullopt, std::vector<ImpactExampleHeader>{{"", "v"}}),
      example(""),
      example("/a", "POST", std::vector<ImpactExampleHeader>{{"X-A", "tab\tinside"}}),
  };
  const std::vector<ImpactResultItem> items = impact(*router, question);
  ASSERT_EQ(items.size(), 1u);
  // Skipped examples leave no gap in the results, so items cannot be paired with examples by
  // index; the item's own example tells which one it answers.
  EXPECT_EQ(items[0].example, question.examples.back());
  EXPECT_EQ(found(items[0].trace_before_update), "a ");
}

TEST(ImpactTest, AbsentMethodIsComparedAsGetButStaysNullInTheResult) {
  auto router = build({{.id = "get", .path = "/a", .methods = std::vector<std::string>{"GET"}}});
  Impact question;
  question.examples = {example("/a")};
  const auto items = impact(*router, question);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(found(items[0].trace_before_update), "get ");
  const std::string json = json::to_json(items);
  // rfind with position 0 tries a match at the very start only, so comparing its result with 0 is
  // a prefix test; the trace that follows is left open.
  EXPECT_EQ(json.rfind(R"([{"example":{"url":"/a","method":null,"headers":null,)"
                       R"("response_status_code":null,"must_match":false},"trace_unique":{)",
                       0),
            0u)
      << json;
  EXPECT_NE(json.find(R"("type":"method","request":"GET","against":"GET")"), std::string::npos);
}

TEST(ImpactTest, ExampleHeadersFollowTheHeaderCaseOfTheConfiguration) {
  api::RouterConfig config;
  // With this set, "Fr" from the example has to equal "FR" from the rule, and the header names may
  // differ in case as well.
  config.ignore_header_case = true;
  auto router =
      build({{.id = "fr",
              .path = "/a",
              .headers = std::vector<api::Header>{{"Accept-Language", "is_equals", "FR"}}}},
            config);
  Impact question;
  question.examples = {
      example("/a", std::nullopt, std::vector<ImpactExampleHeader>{{"accept-language", "Fr"}})};
  const auto items = impact(*router, question);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(found(items[0].trace_before_update), "fr ");
}

TEST(ImpactJsonTest, ReadsAndWritesTheExampleKeysInOrder) {
  const auto parsed = parse_impact(
      R"({"change_set":{"new":[],"update":[],"delete":["x"]},"examples":[{"must_match":true,)"
      R"("url":"/a","method":"POST","headers":[{"name":"N","value":"V"}],)"
      R"("response_status_code":404,"unknown":{"ignored":[1]}}]})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  ASSERT_EQ(parsed->examples.size(), 1u);
  EXPECT_EQ(parsed->change_set.delete_, std::vector<std::string>{"x"});
  // Keys come out in the writer's fixed order: must_match was first in the input and is last here,
  // and the unknown key is gone.
  EXPECT_EQ(json::to_json(parsed->examples[0]),
            R"({"url":"/a","method":"POST","headers":[{"name":"N","value":"V"}],)"
            R"("response_status_code":404,"must_match":true})");
}

struct BadImpact {
  std::string name;
  std::string json;
};

class ImpactJsonRejectTest : public ::testing::TestWithParam<BadImpact> {};

TEST_P(ImpactJsonRejectTest, FailsWithAMessage) {
  const auto parsed = parse_impact(GetParam().json);
  ASSERT_FALSE(parsed.ok());
  EXPECT_FALSE(parsed.error().text().empty());
}

// A valid change_set member without the outer braces, so that a case can add its own fault around
// it. The cases start from std::string("{") because two character arrays cannot be joined with +.
constexpr char kChangeSet[] = R"("change_set":{"new":[],"update":[],"delete":[]})";

// Nested values are checked too: RuleWithoutSource is wrong only inside a rule of the "new" list.
// 70000 is a well-formed number but exceeds 65535, so StatusOutOfRange tests the range, not the
// type.
INSTANTIATE_TEST_SUITE_P(
    RequiredKeysAndTypes, ImpactJsonRejectTest,
    ::testing::Values(
        BadImpact{"NoChangeSet", R"({"examples":[]})"},
        BadImpact{"NoExamples", std::string("{") + kChangeSet + "}"},
        BadImpact{"NoNew", R"({"change_set":{"update":[],"delete":[]},"examples":[]})"},
        BadImpact{"NoUpdate", R"({"change_set":{"new":[],"delete":[]},"examples":[]})"},
        BadImpact{"NoDelete", R"({"change_set":{"new":[],"update":[]},"examples":[]})"},
        BadImpact{"NoUrl", std::string("{") + kChangeSet + R"(,"examples":[{"must_match":true}]})"},
        BadImpact{"NoMustMatch", std::string("{") + kChangeSet + R"(,"examples":[{"url":"/"}]})"},
        BadImpact{"NoHeaderName", std::string("{") + kChangeSet +
                                      R"(,"examples":[{"url":"/","must_match":false,)"
                                      R"("headers":[{"value":"v"}]}]})"},
        BadImpact{"NoHeaderValue", std::string("{") + kChangeSet +
                                       R"(,"examples":[{"url":"/","must_match":false,)"
                                       R"("headers":[{"name":"n"}]}]})"},
        BadImpact{"UrlNotText",
                  std::string("{") + kChangeSet + R"(,"examples":[{"url":1,"must_match":true}]})"},
        BadImpact{"MustMatchNotBoolean", std::string("{") + kChangeSet +
                                             R"(,"examples":[{"url":"/","must_match":"yes"}]})"},
        BadImpact{"StatusOutOfRange", std::string("{") + kChangeSet +
                                          R"(,"examples":[{"url":"/","must_match":true,)"
                                          R"("response_status_code":70000}]})"},
        BadImpact{"DeleteNotTexts",
                  R"({"change_set":{"new":[],"update":[],"delete":[1]},"examples":[]})"},
        BadImpact{"RuleWithoutSource",
                  R"({"change_set":{"new":[{"id":"a","rank":0}],"update":[],"delete":[]},)"
                  R"("examples":[]})"},
        BadImpact{"ExamplesNotAList", std::string("{") + kChangeSet + R"(,"examples":{}})"},
        BadImpact{"Truncated", std::string("{") + kChangeSet + R"(,"examples":[)"},
        BadImpact{"KeyTwice",
                  std::string("{") + kChangeSet + "," + kChangeSet + R"(,"examples":[]})"}),
    [](const auto& info) { return info.param.name; });

TEST(ImpactJsonTest, TenMegabytesOfExamplesAreRead) {
  std::string json = std::string("{") + kChangeSet + R"(,"examples":[)";
  const std::string one = R"({"url":"https://example.org/some/long/path?x=1","must_match":false})";
  std::size_t count = 0;
  // The size is checked before each append, so the examples end just past 10,485,760 bytes. One
  // example with its comma takes 68 bytes, which makes about 154,000 of them.
  while (json.size() < 10u * 1024 * 1024) {
    if (count++ > 0) json += ',';
    json += one;
  }
  json += "]}";
  const auto parsed = parse_impact(json);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(parsed->examples.size(), count);
}

}  // namespace
}  // namespace mavlen::router
