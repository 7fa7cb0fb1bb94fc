/*
 * Checks how rules and configuration texts pass from the agent into the engine: a rules text is
 * parsed into a message that owns engine memory, and that message is moved into a router's Update
 * together with a configuration. Parse failures come back as error values, while a refused
 * configuration is reported in Update's status without keeping the rules out. Tests that watch for
 * engine records register their own capture first, since the log callback is shared by the whole
 * process.
 */
#include "agent/libmavlen/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/libmavlen/logger.h"
#include "agent/libmavlen/router.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/libmavlen/rules_fixture.h"

namespace agent::libmavlen {
namespace {

using ::testing::HasSubstr;
using testing::RedirectRules;

// A configuration with every key the engine asks for, so Update returns ok with it; the cases
// below that should fail leave keys out or break the JSON.
constexpr char kConfig[] =
    R"({"ignore_header_case":false,"ignore_host_case":false,"ignore_path_and_query_case":false,)"
    R"("ignore_marketing_query_params":true,"marketing_query_params":["utm_source"],)"
    R"("pass_marketing_query_params_to_target":true})";

TEST(ParseRulesMessage, RefusalsCarryTheEngineReasonAndLogNothing) {
  testing::LogCapture log;
  // Registered before any parsing, so a record written by the engine for a refused text would land
  // in this capture and fail the last check.
  InitLogCallback(log.logger());
  struct Case {
    std::string rules;
    std::string want;
  } cases[] = {
      {"<html>oops</html>", "not a rules message: expected an object at the top level"},
      {R"({"hydra:member":[{]})", "not a rules message: hydra:member[0]: malformed JSON"},
      {R"({"rules":[]})", R"(not a rules message: missing required key "hydra:member")"},
      {R"({"hydra:member":[{"id":"a","source":{"path":"/a"},"rank":65536}]})",
       "not a rules message: hydra:member[0].rank"},
      {std::string("{\"hydra:member\":[]}\0", 20), "rules hold a NUL byte"},
  };
  // The rank 65536 is one above the largest unsigned 16-bit value. The NUL case passes the length
  // 20 explicitly, 19 characters of JSON plus the NUL, because a plain literal would end before
  // it.
  for (const auto& c : cases) {
    auto parsed = ParseRulesMessage(c.rules);
    ASSERT_FALSE(parsed.ok()) << c.rules;
    EXPECT_THAT(parsed.error().text(), HasSubstr(c.want));
  }
  EXPECT_TRUE(log.Entries().empty());
}

TEST(ParseRulesMessage, TheParsedMessageBuildsTheRouterOnce) {
  auto parsed = ParseRulesMessage(RedirectRules(3));
  ASSERT_TRUE(parsed.ok()) << parsed.error().text();
  EXPECT_FALSE(parsed->Null());
  EngineRouter router;
  EXPECT_TRUE(router.Update(kConfig, std::move(parsed).value(), 10).ok());
  EXPECT_EQ(router.Len(), 3u);
  // A null message gives a router without rules.
  EXPECT_TRUE(router.Update(kConfig, RulesMessage(), 0).ok());
  // Falls from 3 to 0: an update replaces the earlier rules, it does not add to them.
  EXPECT_EQ(router.Len(), 0u);
}

TEST(RouterUpdate, AConfigurationTheEngineCannotReadIsReportedButTheRulesServe) {
  testing::LogCapture log;
  InitLogCallback(log.logger());
  struct Case {
    std::string config;
    std::string want;  // empty: ok
  } cases[] = {
      {"", ""},
      {kConfig, ""},
      {"{nope", "router config: malformed JSON"},
      {R"({"ignore_host_case":true})", "router config: missing required key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    EngineRouter router;
    Status st = router.Update(c.config, ParseRulesMessage(RedirectRules(2)).value(), 0);
    // Checked before the status and for every case, so both rules must be loaded even when the
    // configuration is refused.
    EXPECT_EQ(router.Len(), 2u);
    if (c.want.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().text(), HasSubstr(c.want));
    }
  }
}

TEST(RulesMessage, MovesOwnershipAndReleasesOnce) {
  auto parsed = ParseRulesMessage(RedirectRules(1));
  ASSERT_TRUE(parsed.ok());
  RulesMessage a = std::move(parsed).value();
  RulesMessage b = std::move(a);
  EXPECT_TRUE(a.Null());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_FALSE(b.Null());
  // Given a message of its own, so that the assignment below has something to release.
  RulesMessage c = std::move(ParseRulesMessage(RedirectRules(2))).value();
  c = std::move(b);  // drops c's earlier message (checked for leaks under ASan)
  EXPECT_FALSE(c.Null());
}

}  // namespace
}  // namespace agent::libmavlen
