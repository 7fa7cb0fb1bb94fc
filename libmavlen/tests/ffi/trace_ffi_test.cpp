// Trace and impact operations of the C interface, driven through mavlen.h only.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ffi_test_support.h"
#include "mavlen/mavlen.h"

namespace {

using mavlen::testing::RecordCapture;
using mavlen::testing::Take;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kRules[] =
    R"({"hydra:member":[{"id":"r1","rank":1,"source":{"path":"/old"},"target":"/new",)"
    R"("redirect_code":301}]})";

// The rules message is made inline and no pointer to it is kept, so a caller has the router alone
// to drop.
MAVLEN_Router_Rule* RouterWithRules() {
  return mavlen_router_create("", mavlen_api_create_rules_message_from_json(kRules), 10);
}

TEST(TraceFfi, TraceOutlivesItsRouterAndRequest) {
  RecordCapture cap;
  MAVLEN_Router_Rule* router = RouterWithRules();
  MAVLEN_Request* request = mavlen_request_create("/old", "example.org", "https", "GET", nullptr);
  MAVLEN_RouterTrace* trace = mavlen_router_trace(router, request);
  ASSERT_NE(trace, nullptr);
  // Both are dropped before the trace is read: the trace has to hold its own copies of whatever
  // its JSON shows, such as rule r1.
  mavlen_request_drop(request);
  mavlen_router_drop(router);
  // Serialising also frees the trace, so no drop call follows and the pointer must not be used
  // again.
  const std::string json = Take(mavlen_api_trace_serialize_and_drop(trace));
  EXPECT_THAT(json, StartsWith(R"({"match_traces":[{"matched":true,"executed":true,"count":0,)"
                               R"("type":"host_regex","children":[]},)"));
  EXPECT_THAT(json,
              HasSubstr(R"("action_traces":[{"action":{"status_code_update":{"status_code":301,)"));
  EXPECT_THAT(json, HasSubstr(R"("rule":{"id":"r1",)"));
  EXPECT_TRUE(cap.records().empty());
}

TEST(TraceFfi, NullHandlesGiveNullResults) {
  RecordCapture cap;
  MAVLEN_Router_Rule* router = RouterWithRules();
  MAVLEN_Request* request = mavlen_request_create("/old", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(mavlen_router_trace(nullptr, request), nullptr);
  EXPECT_EQ(mavlen_router_trace(router, nullptr), nullptr);
  EXPECT_EQ(mavlen_router_impact(nullptr, nullptr), nullptr);
  EXPECT_EQ(mavlen_router_impact(router, nullptr), nullptr);
  // The serialize_and_drop calls take null too and give null, so a null trace or result can be
  // passed straight on without a check.
  EXPECT_EQ(mavlen_api_trace_serialize_and_drop(nullptr), nullptr);
  EXPECT_EQ(mavlen_api_impact_result_serialize_and_drop(nullptr), nullptr);
  EXPECT_EQ(mavlen_api_impact_deserialize(nullptr), nullptr);
  mavlen_api_impact_drop(nullptr);
  mavlen_request_drop(request);
  mavlen_router_drop(router);
  EXPECT_TRUE(cap.records().empty());
}

TEST(TraceFfi, TraceOfARouterWithoutRules) {
  MAVLEN_Router_Rule* router = mavlen_router_create(nullptr, nullptr, 0);
  MAVLEN_Request* request = mavlen_request_create("/x", nullptr, nullptr, nullptr, nullptr);
  // The whole text is compared, so the order of the steps counts. The request was created without
  // a method, yet the method step shows GET. The static path step is executed without a match, and
  // the method step counts as matched without being executed.
  EXPECT_EQ(
      Take(mavlen_api_trace_serialize_and_drop(mavlen_router_trace(router, request))),
      R"({"match_traces":[)"
      R"({"matched":true,"executed":true,"count":0,"type":"path_and_query_regex","children":[]},)"
      R"({"matched":false,"executed":true,"count":0,"type":"path_and_query_static","request":"/x","children":[]},)"
      R"({"matched":true,"executed":false,"count":0,"type":"method","request":"GET","against":null,"children":[]}],)"
      R"("action_traces":[]})");
  mavlen_request_drop(request);
  mavlen_router_drop(router);
}

TEST(ImpactFfi, UnparsableImpactLogsTheParseErrorAlone) {
  RecordCapture cap;
  // This is well-formed JSON whose change_set has no delete list; the record has to name that key.
  EXPECT_EQ(mavlen_api_impact_deserialize(R"({"change_set":{"new":[],"update":[]},"examples":[]})"),
            nullptr);
  const auto texts = cap.texts();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_THAT(texts[0], StartsWith("ERROR - "));
  EXPECT_THAT(texts[0], HasSubstr("delete"));
}

TEST(ImpactFfi, ResultListsTheBuildableExamplesWithTheirThreeTraces) {
  RecordCapture cap;
  MAVLEN_Router_Rule* router = RouterWithRules();
  MAVLEN_Impact* impact = mavlen_api_impact_deserialize(
      R"({"change_set":{"new":[],"update":[{"id":"r1","rank":1,"source":{"path":"/older"},)"
      R"("target":"/new","redirect_code":302}],"delete":[]},"examples":[)"
      R"({"url":"/old","must_match":false},{"url":"/o\u0000ld","must_match":true},)"
      R"({"url":"/older","method":"GET","headers":[{"name":"X","value":"1"}],)"
      R"("response_status_code":200,"must_match":true}]})");
  ASSERT_NE(impact, nullptr);
  MAVLEN_Vec_ImpactResultItem* result = mavlen_router_impact(router, impact);
  // Router and impact go before the result is read, so the result may not point into either.
  mavlen_router_drop(router);
  mavlen_api_impact_drop(impact);
  const std::string json = Take(mavlen_api_impact_result_serialize_and_drop(result));
  // The first example gives just url and must_match; the fields it leaves out come back as null.
  EXPECT_THAT(json, StartsWith(R"([{"example":{"url":"/old","method":null,"headers":null,)"
                               R"("response_status_code":null,"must_match":false},)"
                               R"("trace_unique":{"match_traces":)"));
  EXPECT_THAT(json, HasSubstr(R"(},{"example":{"url":"/older","method":"GET",)"
                              R"("headers":[{"name":"X","value":"1"}],)"
                              R"("response_status_code":200,"must_match":true},)"));
  EXPECT_EQ(json.find("o\\u0000ld"), std::string::npos);  // skipped: control character
  EXPECT_TRUE(cap.records().empty());
}

}  // namespace
