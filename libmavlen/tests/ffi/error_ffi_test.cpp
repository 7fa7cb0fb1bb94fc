// The C interface's error reporting to the caller (rules message reader, router build status),
// driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ffi_test_support.h"
#include "mavlen/mavlen.h"

namespace {

using mavlen::testing::kRedirectRules;
using mavlen::testing::RecordCapture;
using mavlen::testing::Take;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kDefaultConfig[] =
    R"({"ignore_header_case":false,"ignore_host_case":false,"ignore_path_and_query_case":false,)"
    R"("ignore_marketing_query_params":true,"marketing_query_params":["utm_source"],)"
    R"("pass_marketing_query_params_to_target":true})";

TEST(ParseRulesMessage, RefusalsGiveTheReasonToTheCallerAndLogNothing) {
  struct Case {
    const char* json;
    std::string want;
  } cases[] = {
      {nullptr, "no text"},
      {"{\"hydra:member\":[]}\xff", "not UTF-8 text: invalid byte at offset 19"},
      {"{\"hydra:member\":[{]}", "malformed JSON"},
      {R"({"rules":[]})", R"(missing required key "hydra:member")"},
      {R"({"hydra:member":[{"id":"a","rank":65536,"source":{"path":"/"}}]})",
       "hydra:member[0].rank"},
      // A key holding a NUL byte is shown, not lost to the interface's NUL rule.
      {R"({"hydra:member":[{"id":"a","rank":1,"source":{"path":"/"},"markers":[{"name":"m",)"
       R"("regex":"x","transformers":[{"options":{"a\u0000b":"1","a\u0000b":"2"}}]}]}]})",
       R"(key "a\0b" given twice)"},
  };
  RecordCapture cap;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    char* error = nullptr;
    EXPECT_EQ(mavlen_api_parse_rules_message(c.json, &error), nullptr);
    EXPECT_THAT(Take(error), HasSubstr(c.want));
    // Without a place for the reason the call still refuses.
    EXPECT_EQ(mavlen_api_parse_rules_message(c.json, nullptr), nullptr);
  }
  EXPECT_TRUE(cap.texts().empty());
}

TEST(ParseRulesMessage, ReadMessageBuildsTheRouterAndClearsTheError) {
  RecordCapture cap;
  char placeholder = 'x';
  char* error = &placeholder;
  MAVLEN_RulesMessage* rules = mavlen_api_parse_rules_message(kRedirectRules, &error);
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(error, nullptr);
  MAVLEN_Router_Rule* router = mavlen_router_create(kDefaultConfig, rules, 10);
  EXPECT_EQ(mavlen_router_len(router), 2u);
  EXPECT_TRUE(mavlen_router_ok(router));
  EXPECT_EQ(mavlen_router_error(router), nullptr);
  mavlen_router_drop(router);
  EXPECT_TRUE(cap.texts().empty());
}

TEST(RouterOk, TellsWhetherTheConfigurationWasRead) {
  struct Case {
    const char* config;
    bool ok;
    std::string error;
  } cases[] = {
      {nullptr, true, "<null>"},
      {"", true, "<null>"},
      {kDefaultConfig, true, "<null>"},
      {"{nope", false, "router config: malformed JSON"},
      {R"({"ignore_header_case":false})", false, "router config: missing required key"},
      {"{\"ignore_header_case\":\xc3}", false, "router config: not UTF-8 text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config == nullptr ? "null" : c.config);
    RecordCapture cap;
    MAVLEN_Router_Rule* router =
        mavlen_router_create(c.config, mavlen_api_parse_rules_message(kRedirectRules, nullptr), 10);
    // Whatever the configuration, the rules were given and are served.
    EXPECT_EQ(mavlen_router_len(router), 2u);
    EXPECT_EQ(mavlen_router_ok(router), c.ok);
    EXPECT_THAT(Take(mavlen_router_error(router)), StartsWith(c.error));
    // The existing record is kept for hosts that only read the log.
    if (!c.ok) {
      EXPECT_EQ(cap.texts().size(), 1u);
    }
    mavlen_router_drop(router);
  }
  EXPECT_FALSE(mavlen_router_ok(nullptr));
  EXPECT_EQ(mavlen_router_error(nullptr), nullptr);
}

}  // namespace
