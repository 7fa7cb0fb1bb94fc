/*
 * Checks reading and writing of the JSON forms of rules messages and of the router configuration.
 * A sample rule exists both as text and as a value, and the tests go from one to the other in each
 * direction. The rejection cases show that one bad rule fails the whole message and that the error
 * names the place. The configuration tests do the same for RouterConfig, in which no key may be
 * left out.
 */
#include "api/rule_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/json_writer.h"

namespace mavlen::api {
namespace {

using ::testing::HasSubstr;

// Serves both as input and as the exact expected output. It must therefore keep the writer's key
// order, contain no extra spaces and spell out absent values as null. Any change here needs the
// same change in full_rule.
constexpr char kFullRule[] =
    R"({"id":"r1","source":{"scheme":"https","host":"@h.example.com","path":"/a/@m",)"
    R"("query":"b=2&a=1","headers":[{"name":"X-Lang","type":"match_regex","value":"@m"},)"
    R"({"name":"X-A","type":"is_defined","value":null}],"methods":["GET","POST"],)"
    R"("response_status_codes":[404,0]},"target":"/b/@m","redirect_code":301,"rank":10,)"
    R"("markers":[{"name":"m","regex":"[a-z]+","transformers":[{"type":"uppercase",)"
    R"("options":{"k":"v"}},{"type":null,"options":null}]},{"name":"h","regex":"\\w+",)"
    R"("transformers":null}],"body_filters":[{"action":"append_child","value":"<p>",)"
    R"("element_tree":["html","body"],"css_selector":"div.x"},{"action":"replace",)"
    R"("value":"v","element_tree":[],"css_selector":null}],"header_filters":[{"action":"add",)"
    R"("header":"X-B","value":"1"}]})";

// The value that kFullRule describes, field by field. The regex is the same on both sides: the
// doubled backslash is JSON escaping in the raw string and C++ escaping here, and both mean \w+.
Rule full_rule() {
  Rule rule;
  rule.id = "r1";
  rule.source.scheme = "https";
  rule.source.host = "@h.example.com";
  rule.source.path = "/a/@m";
  rule.source.query = "b=2&a=1";
  rule.source.headers =
      std::vector<Header>{{"X-Lang", "match_regex", "@m"}, {"X-A", "is_defined", std::nullopt}};
  rule.source.methods = std::vector<std::string>{"GET", "POST"};
  // A status code of 0 is accepted and kept like any other number.
  rule.source.response_status_codes = std::vector<std::uint16_t>{404, 0};
  rule.target = "/b/@m";
  rule.redirect_code = 301;
  rule.rank = 10;
  // The second transformer has neither type nor options, so null must be read as absent inside
  // nested lists too.
  rule.markers = std::vector<Marker>{
      {"m", "[a-z]+",
       std::vector<Transformer>{{"uppercase", std::map<std::string, std::string>{{"k", "v"}}},
                                {std::nullopt, std::nullopt}}},
      {"h", "\\w+", std::nullopt}};
  rule.body_filters = std::vector<BodyFilter>{{"append_child", "<p>", {"html", "body"}, "div.x"},
                                              {"replace", "v", {}, std::nullopt}};
  rule.header_filters = std::vector<HeaderFilter>{{"add", "X-B", "1"}};
  return rule;
}

TEST(RulesMessageJson, ReadsEveryField) {
  auto message = parse_rules_message(std::string(R"({"hydra:member":[)") + kFullRule + "]}");
  ASSERT_TRUE(message.ok()) << message.error();
  ASSERT_EQ(message->rules.size(), 1u);
  EXPECT_EQ(message->rules[0], full_rule());
}

TEST(RulesMessageJson, WritesRulesInKeyOrderAndReadsThemBack) {
  EXPECT_EQ(json::to_json(full_rule()), kFullRule);
  // The default rule has an empty id, an empty path and rank 0. These are still written as keys,
  // so the reader finds all it requires and accepts the empty texts.
  RulesMessage message{{full_rule(), Rule{}}};
  auto back = parse_rules_message(json::to_json(message));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, message);
}

// Only optional fields turn into null. The rank was never set here, yet it is written as 0, since
// a rule without that key could not be read back.
TEST(RulesMessageJson, WritesAbsentOptionalsAsNull) {
  Rule rule;
  rule.id = "x";
  rule.source.path = "/";
  EXPECT_EQ(json::to_json(rule),
            R"({"id":"x","source":{"scheme":null,"host":null,"path":"/","query":null,)"
            R"("headers":null,"methods":null,"response_status_codes":null},"target":null,)"
            R"("redirect_code":null,"rank":0,"markers":null,"body_filters":null,)"
            R"("header_filters":null})");
}

// Keys may come in any order, unknown ones such as "other" are skipped, and an explicit null reads
// the same as a key that is not there, as "methods" shows.
TEST(RulesMessageJson, MinimalRulesAndNullOptionals) {
  auto message =
      parse_rules_message(R"({"other":1,"hydra:member":[{"rank":0,"id":"a","source":{"path":"/x"},)"
                          R"("redirect_code":null,"target":null,"markers":null}]})");
  ASSERT_TRUE(message.ok()) << message.error();
  ASSERT_EQ(message->rules.size(), 1u);
  const Rule& rule = message->rules[0];
  EXPECT_EQ(rule.id, "a");
  EXPECT_EQ(rule.source.path, "/x");
  EXPECT_FALSE(rule.redirect_code);
  EXPECT_FALSE(rule.target);
  EXPECT_FALSE(rule.markers);
  EXPECT_FALSE(rule.source.methods);

  // An empty list is a valid message with no rules, unlike a message that lacks the list
  // altogether.
  auto empty = parse_rules_message(R"({"hydra:member":[]})");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->rules.empty());
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique. The rule is raw JSON and need not be valid as a rule, and message_part is
// compared as a substring of the error.
struct BadRule {
  const char* name;
  std::string rule;  // inside "hydra:member"
  std::string message_part;
};

class RulesMessageRejects : public ::testing::TestWithParam<BadRule> {};

// The bad rule is placed after a good one, so its index in the error is 1. The good rule does not
// rescue the message: parsing gives an error and no partial list.
TEST_P(RulesMessageRejects, TheWholeMessage) {
  const std::string text =
      R"({"hydra:member":[{"id":"ok","rank":1,"source":{"path":"/"}},)" + GetParam().rule + "]}";
  auto message = parse_rules_message(text);
  ASSERT_FALSE(message.ok()) << text;
  EXPECT_THAT(message.error().text(), HasSubstr(GetParam().message_part));
}

// The cases cover missing keys at each level, a repeated key, wrong types and numbers out of
// range. The rank 65536 is one above the largest 16-bit value, 65535. Numbers are not converted:
// "404" in quotes and 301.5 both fail. A header filter needs a text value, although the value of a
// header condition may be null, as in kFullRule.
INSTANTIATE_TEST_SUITE_P(
    Cases, RulesMessageRejects,
    ::testing::Values(
        BadRule{"no_rank", R"({"id":"a","source":{"path":"/"}})",
                R"(hydra:member[1]: missing required key "rank")"},
        BadRule{"rank_65536", R"({"id":"a","rank":65536,"source":{"path":"/"}})",
                "hydra:member[1].rank"},
        BadRule{"rank_negative", R"({"id":"a","rank":-1,"source":{"path":"/"}})",
                "hydra:member[1].rank"},
        BadRule{"redirect_code_fraction",
                R"({"id":"a","rank":1,"redirect_code":301.5,"source":{"path":"/"}})",
                "redirect_code"},
        BadRule{"status_code_quoted",
                R"({"id":"a","rank":1,"source":{"path":"/","response_status_codes":["404"]}})",
                "source.response_status_codes[0]"},
        BadRule{"no_path", R"({"id":"a","rank":1,"source":{}})",
                R"(source: missing required key "path")"},
        BadRule{"no_source", R"({"id":"a","rank":1})", R"(missing required key "source")"},
        BadRule{"no_id", R"({"rank":1,"source":{"path":"/"}})", R"(missing required key "id")"},
        BadRule{"id_twice", R"({"id":"a","id":"b","rank":1,"source":{"path":"/"}})",
                R"(key "id" given twice)"},
        BadRule{"header_without_type",
                R"({"id":"a","rank":1,"source":{"path":"/","headers":[{"name":"X"}]}})",
                R"(source.headers[0]: missing required key "type")"},
        BadRule{"marker_without_regex",
                R"({"id":"a","rank":1,"source":{"path":"/"},)"
                R"("markers":[{"name":"m"}]})",
                R"(markers[0]: missing required key "regex")"},
        BadRule{"option_not_text",
                R"({"id":"a","rank":1,"source":{"path":"/"},)"
                R"("markers":[{"name":"m","regex":"x","transformers":)"
                R"([{"options":{"n":1}}]}]})",
                "markers[0].transformers[0].options.n"},
        BadRule{"body_filter_without_tree",
                R"({"id":"a","rank":1,"source":{"path":"/"},)"
                R"("body_filters":[{"action":"a","value":"v"}]})",
                R"(missing required key "element_tree")"},
        BadRule{"header_filter_null_value",
                R"({"id":"a","rank":1,"source":{"path":"/"},)"
                R"("header_filters":[{"action":"a","header":"h",)"
                R"("value":null}]})",
                "header_filters[0].value: expected a string, got null"}),
    [](const ::testing::TestParamInfo<BadRule>& info) { return info.param.name; });

TEST(RulesMessageJson, ReadsMessagesOfSeveralMegabytes) {
  std::string text = R"({"hydra:member":[)";
  constexpr int kRules = 30000;
  for (int i = 0; i < kRules; ++i) {
    if (i > 0) text += ',';
    text += R"({"id":"rule-)" + std::to_string(i) +
            R"(","rank":1,"source":{"path":"/some/reasonably/long/path/)" + std::to_string(i) +
            R"(","query":"a=1&b=2"},"target":"/target/path"})";
  }
  text += "]}";
  // Makes sure the text really is as large as the test claims. A rule takes roughly 120 bytes, so
  // 30000 of them come to over 3 million, well above the limit of 2097152. Shortening the sample
  // paths could break this.
  ASSERT_GT(text.size(), 2u << 20);
  auto message = parse_rules_message(text);
  ASSERT_TRUE(message.ok()) << message.error();
  ASSERT_EQ(message->rules.size(), static_cast<std::size_t>(kRules));
  // Looks at the last rule, "rule-29999", to show that the text was read to its end and in order.
  EXPECT_EQ(message->rules.back().id, "rule-" + std::to_string(kRules - 1));
}

// A missing list is an error and is not taken as an empty one, so a message of another shape
// cannot pass for "no rules".
TEST(RulesMessageJson, RulesUnderAnotherKeyDoNotParse) {
  auto message = parse_rules_message(R"({"rules":[]})");
  ASSERT_FALSE(message.ok());
  EXPECT_THAT(message.error().text(), HasSubstr(R"(missing required key "hydra:member")"));
}

// The exact text of a default configuration, in the writer's key order and with the parameter
// names sorted. A changed default in RouterConfig has to be changed here as well.
constexpr char kDefaultConfigJson[] =
    R"({"ignore_header_case":false,"ignore_host_case":false,"ignore_path_and_query_case":false,)"
    R"("ignore_marketing_query_params":true,"marketing_query_params":["utm_campaign",)"
    R"("utm_content","utm_medium","utm_source","utm_term"],)"
    R"("pass_marketing_query_params_to_target":true})";

TEST(RouterConfigJson, DefaultWritesAndReadsBack) {
  EXPECT_EQ(json::to_json(RouterConfig{}), kDefaultConfigJson);
  auto config = parse_router_config(kDefaultConfigJson);
  ASSERT_TRUE(config.ok()) << config.error();
  EXPECT_EQ(*config, RouterConfig{});
}

// Each switch has the opposite of its default, so a key that was read but not stored would be
// noticed. "gclid" is given twice and kept once, and the given names replace the default ones
// instead of adding to them.
TEST(RouterConfigJson, ReadsEveryKey) {
  auto config = parse_router_config(
      R"({"marketing_query_params":["gclid","gclid","fbclid"],"ignore_header_case":true,)"
      R"("ignore_host_case":true,"ignore_path_and_query_case":true,)"
      R"("ignore_marketing_query_params":false,"pass_marketing_query_params_to_target":false})");
  ASSERT_TRUE(config.ok()) << config.error();
  RouterConfig expected;
  expected.ignore_header_case = true;
  expected.ignore_host_case = true;
  expected.ignore_path_and_query_case = true;
  expected.ignore_marketing_query_params = false;
  expected.marketing_query_params = {"fbclid", "gclid"};
  expected.pass_marketing_query_params_to_target = false;
  EXPECT_EQ(*config, expected);
}

// Takes a complete configuration and cuts out one key at a time. The rest must stay valid JSON, or
// the parser would report a syntax error instead of the missing key.
TEST(RouterConfigJson, EachMissingKeyFailsTheWholeConfiguration) {
  const char* keys[] = {"ignore_header_case",         "ignore_host_case",
                        "ignore_path_and_query_case", "ignore_marketing_query_params",
                        "marketing_query_params",     "pass_marketing_query_params_to_target"};
  for (const char* key : keys) {
    RouterConfig changed;
    changed.ignore_header_case = true;
    std::string text = json::to_json(changed);
    // Drop the key and its value.
    const std::string quoted = std::string("\"") + key + "\":";
    // The opening quote is part of the search. Without it, "marketing_query_params" would be found
    // inside "ignore_marketing_query_params" and the wrong key would be cut.
    const std::size_t start = text.find(quoted);
    ASSERT_NE(start, std::string::npos);
    std::size_t end = start + quoted.size();
    int nesting = 0;
    // Moves to the comma or brace that ends the value. Commas within the list of parameters are
    // passed over because nesting is 1 between its brackets. This counts brackets without regard
    // to strings, so no parameter name may contain one.
    while (nesting > 0 || (text[end] != ',' && text[end] != '}')) {
      if (text[end] == '[') ++nesting;
      if (text[end] == ']') --nesting;
      ++end;
    }
    if (text[end] == ',') ++end;
    text.erase(start, end - start);
    // If the last key was cut, no comma followed it and the one before it is left, so the text
    // ends in ",}". That comma has to go too.
    if (text[text.size() - 2] == ',') text.erase(text.size() - 2, 1);
    auto config = parse_router_config(text);
    ASSERT_FALSE(config.ok()) << text;
    EXPECT_THAT(config.error().text(),
                HasSubstr(std::string("missing required key \"") + key + "\""));
  }
}

// Covers a quoted boolean, a text in place of a list, a number within the list, a null document
// and a text that breaks off. Just the failure is checked here, not the wording of the error.
TEST(RouterConfigJson, RejectsWrongTypes) {
  for (const std::string text :
       {R"({"ignore_header_case":"false"})", R"({"marketing_query_params":"utm_source"})",
        R"({"marketing_query_params":[1]})", "null", "{"}) {
    EXPECT_FALSE(parse_router_config(text).ok()) << text;
  }
}

}  // namespace
}  // namespace mavlen::api
