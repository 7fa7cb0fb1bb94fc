// Router, action and rules message operations of the C interface, driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ffi_test_support.h"
#include "mavlen/mavlen.h"

namespace {

using mavlen::testing::kRedirectRules;
using mavlen::testing::RecordCapture;
using mavlen::testing::Take;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(RouterFfi, EmptyConfigurationAndNoRulesGiveAnEmptyRouter) {
  RecordCapture cap;
  for (const char* config : {static_cast<const char*>(nullptr), ""}) {
    MAVLEN_Router_Rule* router = mavlen_router_create(config, nullptr, 0);
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(mavlen_router_len(router), 0u);
    MAVLEN_Request* req = mavlen_request_create("/old", nullptr, nullptr, nullptr, nullptr);
    MAVLEN_Action* action = mavlen_router_match_action(router, req);
    ASSERT_NE(action, nullptr);  // matching nothing still yields an action
    EXPECT_EQ(mavlen_action_get_status_code(action, 0), 0);
    mavlen_action_drop(action);
    mavlen_request_drop(req);
    mavlen_router_drop(router);
  }
  EXPECT_TRUE(cap.records().empty());
}

TEST(RouterFfi, UnparsableRulesGiveNullAndOneRecordWithTheParseErrorAlone) {
  RecordCapture cap;
  EXPECT_EQ(mavlen_api_create_rules_message_from_json(nullptr), nullptr);
  EXPECT_TRUE(cap.records().empty());
  EXPECT_EQ(mavlen_api_create_rules_message_from_json("{\"hydra:member\":[{]}"), nullptr);
  auto texts = cap.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("ERROR - "));
  EXPECT_GT(texts[0].size(), std::string("ERROR - ").size());
  MAVLEN_Router_Rule* router = mavlen_router_create("", nullptr, 10);
  EXPECT_EQ(mavlen_router_len(router), 0u);
  mavlen_router_drop(router);
}

TEST(RouterFfi, UnparsableConfigurationFallsBackToTheDefault) {
  RecordCapture cap;
  MAVLEN_RulesMessage* rules = mavlen_api_create_rules_message_from_json(kRedirectRules);
  ASSERT_NE(rules, nullptr);
  MAVLEN_Router_Rule* router = mavlen_router_create("{nope", rules, 10);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_THAT(cap.texts()[0], StartsWith("ERROR - Unable to deserialize router config: "));
  EXPECT_EQ(mavlen_router_len(router), 2u);
  mavlen_router_drop(router);
}

TEST(RouterFfi, MatchedActionOutlivesRouterAndRequestAndSerialisesRoundTrip) {
  RecordCapture cap;
  MAVLEN_Router_Rule* router =
      mavlen_router_create(nullptr, mavlen_api_create_rules_message_from_json(kRedirectRules), 100);
  MAVLEN_Request* req = mavlen_request_create("/old", "example.org", "https", "GET", nullptr);
  MAVLEN_Action* action = mavlen_router_match_action(router, req);
  mavlen_router_drop(router);
  mavlen_request_drop(req);
  ASSERT_NE(action, nullptr);

  std::string json = Take(mavlen_action_json_serialize(action));
  EXPECT_THAT(json, HasSubstr("\"header\":\"Location\",\"value\":\"/new\""));
  EXPECT_EQ(mavlen_action_get_status_code(action, 0), 301);

  MAVLEN_Action* back = mavlen_action_json_deserialize(json.c_str());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(mavlen_action_get_status_code(back, 0), 301);
  mavlen_action_drop(back);
  mavlen_action_drop(action);
  EXPECT_TRUE(cap.records().empty());
}

TEST(RouterFfi, ActionRefusalsAndNullHandles) {
  RecordCapture cap;
  EXPECT_EQ(mavlen_action_json_deserialize("[1"), nullptr);
  ASSERT_EQ(cap.texts().size(), 1u);
  EXPECT_THAT(cap.texts()[0], StartsWith("ERROR - Unable to deserialize \"[1\" to action: "));

  EXPECT_EQ(mavlen_action_json_serialize(nullptr), nullptr);
  EXPECT_EQ(mavlen_action_get_status_code(nullptr, 404), 0);
  EXPECT_EQ(mavlen_router_len(nullptr), 0u);
  MAVLEN_Request* req = mavlen_request_create("/", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mavlen_router_match_action(nullptr, req), nullptr);
  MAVLEN_Router_Rule* router = mavlen_router_create(nullptr, nullptr, 0);
  EXPECT_EQ(mavlen_router_match_action(router, nullptr), nullptr);
  mavlen_router_drop(router);
  mavlen_request_drop(req);
  mavlen_router_drop(nullptr);
  mavlen_action_drop(nullptr);
}

// A router keeps what it builds for a match from call to call: each answer must still be the one
// a router that never matched before gives for the same request (no query parameters, headers or
// fields left over from the previous request).
TEST(RouterFfi, SuccessiveMatchesAnswerAsAFreshRouterWould) {
  RecordCapture cap;
  char a[] = "X-A", one[] = "1", b[] = "Cookie", two[] = "a=b";
  MAVLEN_HeaderMap h2{b, two, nullptr};
  MAVLEN_HeaderMap h1{a, one, &h2};
  struct Probe {
    const char* url;
    const char* host;
    MAVLEN_HeaderMap* headers;
  };
  // Far larger than any kept storage: what the router keeps is released after it.
  const std::string huge = "/old?utm_source=" + std::string(100 * 1024, 'u') + "&k=v";
  const Probe probes[] = {
      {"/old?utm_source=news&z=1&a=2", "example.org", &h1},
      {huge.c_str(), "example.org", &h1},
      {"/old", nullptr, nullptr},
      {"/gone?utm_medium=m", "example.org", &h2},
      {"/nothing/here?b=1&a=2", nullptr, &h1},
      {"/old?a=1", "example.org", nullptr},
  };
  auto make_router = [] {
    return mavlen_router_create(nullptr, mavlen_api_create_rules_message_from_json(kRedirectRules),
                                100);
  };
  MAVLEN_Router_Rule* reused = make_router();
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.url);
    MAVLEN_Request* req =
        mavlen_request_create(probe.url, probe.host, "https", "GET", probe.headers);
    MAVLEN_Action* got = mavlen_router_match_action(reused, req);
    MAVLEN_Router_Rule* fresh_router = make_router();
    MAVLEN_Action* want = mavlen_router_match_action(fresh_router, req);
    EXPECT_EQ(Take(mavlen_action_json_serialize(got)), Take(mavlen_action_json_serialize(want)));
    mavlen_action_drop(want);
    mavlen_action_drop(got);
    mavlen_router_drop(fresh_router);
    mavlen_request_drop(req);
  }
  mavlen_router_drop(reused);
  EXPECT_TRUE(cap.records().empty());
}

// A router with kRedirectRules, and URLs that exercise what a router and its actions keep from
// call to call: an action larger than any kept storage (the skipped parameter in its Location),
// no match, and actions of different shapes.
MAVLEN_Router_Rule* MakeRedirectRouter() {
  return mavlen_router_create(nullptr, mavlen_api_create_rules_message_from_json(kRedirectRules),
                              100);
}

struct KeptStorageUrls {
  std::string huge = "/old?utm_source=" + std::string(100 * 1024, 'u') + "&k=v";
  std::vector<const char*> urls = {
      "/old?utm_source=news&z=1", huge.c_str(), "/gone", "/no-rule", "/old", "/gone?utm_medium=m"};
};

// Dropped actions give their storage to the next actions built: each action handed out must still
// be the one a router that never matched before gives (nothing left over from a dropped action:
// filters, rule ids, the rules applied to a response, a storage past the kept size).
TEST(RouterFfi, ActionsBuiltOverDroppedOnesAnswerAsNewOnes) {
  RecordCapture cap;
  char a[] = "X-A", one[] = "1";
  MAVLEN_HeaderMap h1{a, one, nullptr};
  const KeptStorageUrls urls;
  MAVLEN_Router_Rule* reused = MakeRedirectRouter();
  for (int round = 0; round < 3; ++round) {
    std::vector<MAVLEN_Action*> held;
    for (const char* url : urls.urls) {
      SCOPED_TRACE(std::string(url).substr(0, 40));
      MAVLEN_Request* req = mavlen_request_create(url, "example.org", "https", "GET", &h1);
      MAVLEN_Router_Rule* fresh_router = MakeRedirectRouter();
      std::string want(256 * 1024, '\0');
      want.resize(
          mavlen_router_match_action_json_into(fresh_router, req, want.data(), want.size()));
      MAVLEN_Action* got = mavlen_router_match_action(reused, req);
      EXPECT_EQ(Take(mavlen_action_json_serialize(got)), want);
      // Used as the proxy uses it: the rules applied are recorded in the action.
      mavlen_action_get_status_code(got, 200);
      mavlen_action_get_status_code(got, 0);
      // The first round drops each action at once, the others several at a time.
      if (round == 0) {
        mavlen_action_drop(got);
      } else {
        held.push_back(got);
      }
      mavlen_router_drop(fresh_router);
      mavlen_request_drop(req);
    }
    for (MAVLEN_Action* action : held) mavlen_action_drop(action);
  }
  mavlen_router_drop(reused);
  EXPECT_TRUE(cap.records().empty());
}

// `write(out, capacity)` behaves as the entries that write into a caller's buffer must, for every
// buffer size: it returns the length of `want`, and writes `want` and a NUL when that fits, nothing
// otherwise (a null buffer of size 0 included).
template <class Write>
void ExpectWrittenIntoEveryBuffer(const std::string& want, Write write) {
  EXPECT_EQ(write(nullptr, 0), want.size());
  for (const std::size_t capacity :
       {std::size_t{1}, want.size(), want.size() + 1, want.size() + 100}) {
    std::string buffer(capacity, '#');
    EXPECT_EQ(write(buffer.data(), capacity), want.size());
    if (capacity > want.size()) {
      EXPECT_EQ(std::string(buffer.c_str()), want) << capacity;
    } else {
      EXPECT_EQ(buffer, std::string(capacity, '#')) << capacity;
    }
  }
}

// The action JSON written straight from a match is the JSON of the action
// mavlen_router_match_action gives a router that never matched before, request after request on one
// router (whose kept action is built over the previous one's storage), for every buffer size.
TEST(RouterFfi, MatchActionJsonIntoAnswersAsAHandedOutActionWould) {
  RecordCapture cap;
  char a[] = "X-A", one[] = "1";
  MAVLEN_HeaderMap h1{a, one, nullptr};
  const KeptStorageUrls urls;
  MAVLEN_Router_Rule* reused = MakeRedirectRouter();
  for (const char* url : urls.urls) {
    SCOPED_TRACE(std::string(url).substr(0, 40));
    MAVLEN_Request* req = mavlen_request_create(url, "example.org", "https", "GET", &h1);
    MAVLEN_Router_Rule* fresh_router = MakeRedirectRouter();
    MAVLEN_Action* action = mavlen_router_match_action(fresh_router, req);
    const std::string want = Take(mavlen_action_json_serialize(action));
    ASSERT_FALSE(want.empty());
    ExpectWrittenIntoEveryBuffer(want, [&](char* out, std::size_t capacity) {
      return mavlen_router_match_action_json_into(reused, req, out, capacity);
    });
    mavlen_action_drop(action);
    mavlen_router_drop(fresh_router);
    mavlen_request_drop(req);
  }
  char small[8] = "#######";
  MAVLEN_Request* req = mavlen_request_create("/old", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mavlen_router_match_action_json_into(nullptr, req, small, sizeof small), 0u);
  EXPECT_EQ(mavlen_router_match_action_json_into(reused, nullptr, small, sizeof small), 0u);
  EXPECT_STREQ(small, "#######");
  mavlen_request_drop(req);
  mavlen_router_drop(reused);
  EXPECT_TRUE(cap.records().empty());
}

// The text written into the caller's buffer is the one mavlen_action_json_serialize returns, for
// every buffer size: written with its NUL when it fits, the buffer untouched when it does not.
TEST(RouterFfi, SerializeIntoACallerBuffer) {
  RecordCapture cap;
  MAVLEN_Router_Rule* router =
      mavlen_router_create(nullptr, mavlen_api_create_rules_message_from_json(kRedirectRules), 100);
  for (const char* url : {"/old?utm_source=x", "/gone", "/no-rule"}) {
    SCOPED_TRACE(url);
    MAVLEN_Request* req = mavlen_request_create(url, nullptr, nullptr, nullptr, nullptr);
    MAVLEN_Action* action = mavlen_router_match_action(router, req);
    const std::string want = Take(mavlen_action_json_serialize(action));
    ASSERT_FALSE(want.empty());
    ExpectWrittenIntoEveryBuffer(want, [&](char* out, std::size_t capacity) {
      return mavlen_action_json_serialize_into(action, out, capacity);
    });
    mavlen_action_drop(action);
    mavlen_request_drop(req);
  }
  mavlen_router_drop(router);
  char buffer[8] = "#######";
  EXPECT_EQ(mavlen_action_json_serialize_into(nullptr, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "#######");
  EXPECT_TRUE(cap.records().empty());
}

TEST(ApiFfi, RuleApiVersion) {
  char* version = mavlen_api_get_rule_api_version();
  ASSERT_NE(version, nullptr);
  EXPECT_STREQ(version, "2.0.0");
  std::free(version);
}

}  // namespace
