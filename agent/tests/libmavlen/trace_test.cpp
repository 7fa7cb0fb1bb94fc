// The trace and impact bindings and the EngineRouter's trace and impact requests.

#include "agent/libmavlen/trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/libmavlen/impact.h"
#include "agent/libmavlen/logger.h"
#include "agent/libmavlen/router.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/libmavlen/rules_fixture.h"

namespace agent::libmavlen {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using testing::RedirectRules;
using ::testing::StartsWith;

// The fixture is built anew for each test. log_ is constructed before the constructor body runs,
// so the callback is installed on a live capture, and whatever the bindings log during a test can
// be read back from it.
class TraceBindingTest : public ::testing::Test {
 protected:
  TraceBindingTest() { InitLogCallback(log_.logger()); }
  LogCapture log_;
};

TEST_F(TraceBindingTest, RouterWithoutPoolOrNullHandlesGivesNullObjects) {
  EngineRouter none;
  Request request = Request::NewRequest("/p0", "example.org", "http", "GET");
  EXPECT_TRUE(none.Trace(request).Null());
  Impact impact = Impact::NewImpactFromJson(
      R"({"change_set":{"new":[],"update":[],"delete":[]},"examples":[]})");
  // Proves the impact itself parsed, so the null result on the next line comes from the router
  // having no rules loaded and not from a null argument.
  ASSERT_FALSE(impact.Null());
  EXPECT_TRUE(none.Impact(impact).Null());

  EngineRouter router;
  // With a rule loaded, the null results below can only come from the null Request and Impact
  // handles.
  router.Update("", RedirectRules(1), 0);
  EXPECT_TRUE(router.Trace(Request()).Null());
  EXPECT_TRUE(router.Impact(Impact()).Null());
  Trace empty;
  EXPECT_EQ(empty.Serialize(), std::nullopt);
  ImpactResult nothing;
  EXPECT_EQ(nothing.Serialize(), std::nullopt);
}

TEST_F(TraceBindingTest, TraceOutlivesTheRouterThatMadeIt) {
  // Declared outside the block so that it is still alive once the router has been destroyed.
  Trace trace;
  {
    EngineRouter router;
    router.Update("", RedirectRules(2), 10);
    // RedirectRules(2) makes r0 for /p0 and r1 for /p1, so this request has to show up as r1 in
    // the trace.
    trace = router.Trace(Request::NewRequest("/p1", "example.org", "http", "GET"));
    router.Update("", "", 0);  // the pool that traced has ended and dropped its router
  }
  ASSERT_FALSE(trace.Null());
  const auto json = trace.Serialize();
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, StartsWith(R"({"match_traces":[)"));
  EXPECT_THAT(*json, HasSubstr(R"("rule":{"id":"r1",)"));
  // Serialize uses the handle up: it is null afterwards, so the JSON has to be kept from the first
  // call.
  EXPECT_TRUE(trace.Null());
}

TEST_F(TraceBindingTest, UnserialisedTracesAndResultsAreReleasedOnDestruction) {
  // Run under the sanitizers, a leak here fails the suite.
  EngineRouter router;
  router.Update("", RedirectRules(1), 0);
  for (int i = 0; i < 3; ++i) {
    Trace trace = router.Trace(Request::NewRequest("/p0", "", "", ""));
    // The move leaves the source null, so only one of the two objects releases the trace. Nothing
    // in this loop is serialised, which leaves the release to the destructors.
    Trace moved = std::move(trace);
    EXPECT_TRUE(trace.Null());  // NOLINT: checking the moved-from state
    ImpactResult result = router.Impact(Impact::NewImpactFromJson(
        R"({"change_set":{"new":[],"update":[],"delete":[]},"examples":[{"url":"/p0","must_match":false}]})"));
    EXPECT_FALSE(result.Null());
  }
}

TEST_F(TraceBindingTest, UnparsableImpactLogsAndGivesANullHandle) {
  Impact bad = Impact::NewImpactFromJson(R"({"examples":[]})");
  EXPECT_TRUE(bad.Null());
  // The document is valid JSON but lacks change_set. That must give exactly one error line, and
  // the line must name the absent field.
  const auto lines = log_.Lines("ERROR - ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("change_set"));
}

}  // namespace
}  // namespace agent::libmavlen
