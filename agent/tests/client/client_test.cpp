/*
 * Tests the update cycle of the client against a mock API, a fake router and a captured log. An
 * update starts at the API, decides from the answer whether to download rules, passes them to the
 * router and reports completion; the tests check each step through mock expectations, the router's
 * recorded calls and the log lines. UpdateRules is mostly called directly, so no test waits for a
 * tick. The tables replace the mocks for each case, and must do so before Make, which wires the
 * current ones into a new client.
 */
#include "agent/client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <future>
#include <thread>

#include "agent/tests/client/test_support.h"

namespace agent::client {
namespace {

using datatypes::AgentInstanceUpdate;
using datatypes::InstanceUpdateCompleted;
using datatypes::InstanceUpdateCompletedAck;
using logger::Level;
using ::testing::_;
using ::testing::AllOf;
using testing::FakeRouter;
using ::testing::Field;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MockApi;
using ::testing::Return;

// The smallest answer that counts as a rules message: an empty list under the expected key. The
// number of rules reported comes from the fake router's `len` and not from this text.
constexpr char kRules[] = R"({"hydra:member":[]})";

// An answer to the start of an update. The hash and the live flag drive the decision to download,
// 42 returns in the log as the seconds since the last rules edition, and the last project field is
// the configuration that the router receives unchanged.
AgentInstanceUpdate Answer(std::string hash, uint64_t interval = 60, bool live = false,
                           bool logging = true) {
  AgentInstanceUpdate u;
  u.ID = "upd-1";
  u.Features = {5, interval};
  u.Logging = logging;
  u.Project = {"/projects/1", "Shop", 42, std::move(hash), R"({"always_match_any_host":true})"};
  u.Live = live;
  return u;
}

class ClientTest : public ::testing::Test {
 protected:
  // Builds the harvester and the client around the `api`, `router` and `log` held at this moment;
  // a mock assigned later does not reach them. An absent option leaves the setting to the API's
  // answer, while true or false overrides it. The harvester is kept in the fixture so that a test
  // can read its state.
  std::shared_ptr<Client> Make(std::optional<bool> configLogging = std::nullopt,
                               std::optional<bool> configLive = std::nullopt) {
    harvester =
        NewHarvester("web-1", false, log.Make(), testing::AsApi(api), false, pool.get_executor());
    return New({.InstanceName = "web-1",
                .Misconfigured = false,
                .Logger = log.Make(),
                .ClientApi = testing::AsApi(api),
                .Router = router,
                .Harvester = harvester,
                .ConfigLogging = configLogging,
                .ConfigLive = configLive,
                .Executor = pool.get_executor()});
  }
  // A default for the current mock, so it has to be called again after `api` is replaced. An
  // EXPECT_CALL without an action of its own falls back on it.
  void AckEverything() {
    ON_CALL(*api, CompleteInstanceUpdate(_, _))
        .WillByDefault(Return(InstanceUpdateCompletedAck{"2024-05-01T10:00:00Z"}));
  }

  boost::asio::thread_pool pool{2};
  LogCapture log;
  std::shared_ptr<MockApi> api = std::make_shared<::testing::NiceMock<MockApi>>();
  std::shared_ptr<FakeRouter> router = std::make_shared<FakeRouter>();
  std::shared_ptr<Harvester> harvester;
};

TEST_F(ClientTest, FirstUpdateLoadsRulesAndReportsSuccess) {
  auto c = Make();
  // Returns as RulesCount 3 in the completion and as "Rules: 3." in the log.
  router->len = 3;
  EXPECT_CALL(*api, StartInstanceUpdate(
                        AllOf(Field(&datatypes::InstanceUpdateStart::Name, "web-1"),
                              Field(&datatypes::InstanceUpdateStart::Misconfigured, false))))
      .WillOnce(Return(Answer("h1")));
  EXPECT_CALL(*api, GetRules(false)).WillOnce(Return(std::string(kRules)));
  EXPECT_CALL(*api, CompleteInstanceUpdate(
                        "upd-1", AllOf(Field(&InstanceUpdateCompleted::Status, "success"),
                                       Field(&InstanceUpdateCompleted::Message, "success"),
                                       Field(&InstanceUpdateCompleted::RulesCount, 3),
                                       Field(&InstanceUpdateCompleted::RulesHash, "h1"))))
      .WillOnce(Return(InstanceUpdateCompletedAck{"2024-05-01T10:00:00Z"}));

  // The clock is read on both sides of the update, because the exact time of completion cannot be
  // predicted.
  auto before = std::chrono::system_clock::now();
  c->UpdateRules(true);
  auto after = std::chrono::system_clock::now();

  ASSERT_EQ(router->calls.size(), 1u);
  EXPECT_EQ(router->calls[0].config, R"({"always_match_any_host":true})");
  EXPECT_EQ(router->calls[0].rules, kRules);
  EXPECT_FALSE(router->calls[0].fromDisk);
  EXPECT_TRUE(router->calls[0].parsed);  // read once, by the client, and handed over as read
  EXPECT_TRUE(log.Has(Level::kDebug, "[client] Start instance updating."));
  EXPECT_TRUE(log.Has(Level::kDebug, "[client] Agent just boot, rules need to be updated."));
  // Built after the update, since the line contains the measured duration.
  std::string done = fmt::format(
      "[client] Instance update marked completed at 2024-05-01T10:00:00Z with status "
      "\"success\" in {}ms. Rules: 3.",
      c->LastUpdateDuration());
  EXPECT_TRUE(log.Has(Level::kInfo, done)) << log.All();
  EXPECT_EQ(c->ProjectName(), "Shop");
  EXPECT_GE(c->LastUpdateAt(), before);
  EXPECT_LE(c->LastUpdateAt(), after);
  EXPECT_GE(c->LastUpdateDuration(), 0);
}

// The decision of the second update, after a first one that loaded rules with hash "h1".
TEST_F(ClientTest, SecondUpdateDecidesFromHashAndLiveMode) {
  // With an unchanged hash "h1" nothing is downloaded; "h2" or live mode forces a download.
  // `test_mode` from the configuration, when set, replaces the live flag of the answer in both
  // directions: true forces the download, and false stops it even though the API says live.
  struct Case {
    const char* name;
    AgentInstanceUpdate answer;
    std::optional<bool> configLive;
    bool wantDownload;
    bool wantLiveParam;
    const char* wantLine;
  } cases[] = {
      {"same hash", Answer("h1"), std::nullopt, false, false,
       "[client] 0 sec elapsed since last successful update. 42 sec elasped since last rules "
       "edition. Must update rules: false."},
      {"new hash", Answer("h2"), std::nullopt, true, false,
       "[client] 0 sec elapsed since last successful update. 42 sec elasped since last rules "
       "edition. Must update rules: true."},
      {"live", Answer("h1", 60, true), std::nullopt, true, true,
       "[client] Agent in test / live mode, rules need to be updated."},
      {"test_mode on", Answer("h1"), true, true, true,
       "[client] Agent in test / live mode, rules need to be updated."},
      {"test_mode off beats live", Answer("h1", 60, true), false, false, false,
       "[client] 0 sec elapsed since last successful update. 42 sec elasped since last rules "
       "edition. Must update rules: false."},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // New mocks for each case, so that the expectations and calls of one case cannot satisfy or
    // disturb another.
    api = std::make_shared<::testing::NiceMock<MockApi>>();
    router = std::make_shared<FakeRouter>();
    AckEverything();
    auto c = Make(std::nullopt, tc.configLive);
    EXPECT_CALL(*api, StartInstanceUpdate(_))
        .WillOnce(Return(Answer("h1")))
        .WillOnce(Return(tc.answer));
    // The first update loads rules in each case. Its answer is not live, so the parameter is the
    // configured mode, or false without one.
    EXPECT_CALL(*api, GetRules(tc.configLive.value_or(false)))
        .WillOnce(Return(std::string(kRules)));
    if (tc.wantDownload) {
      // gmock tries the newest expectation first. In the "new hash" case both match
      // GetRules(false): this one takes the first download and retires, and the second falls
      // through to the older one. Without retiring it would be called twice and fail.
      EXPECT_CALL(*api, GetRules(tc.wantLiveParam))
          .WillOnce(Return(std::string(kRules)))
          .RetiresOnSaturation();
    }
    c->UpdateRules(true);
    // Drops the lines of the first update, so that the decision found below is that of the second.
    log.Clear();
    c->UpdateRules(false);
    EXPECT_TRUE(log.Has(Level::kDebug, tc.wantLine)) << log.All();
    // One call comes from the first update, and a second one just when the decision was to
    // download.
    EXPECT_EQ(router->calls.size(), tc.wantDownload ? 2u : 1u);
    if (!tc.wantDownload) {
      EXPECT_THAT(log.All(), HasSubstr("There was not need to updated rules."));
    }
    ::testing::Mock::VerifyAndClearExpectations(api.get());
  }
}

TEST_F(ClientTest, StartFailureReportsNothingAndNextUpdateRuns) {
  auto c = Make();
  AckEverything();
  // The first start fails and the second succeeds, while the expectation below allows a single
  // completion: an update that never started has no id to report on.
  EXPECT_CALL(*api, StartInstanceUpdate(_))
      .WillOnce(Return(Error("The API returned something else than 200: 401")))
      .WillOnce(Return(Answer("h1")));
  EXPECT_CALL(*api, CompleteInstanceUpdate(_, _)).Times(1);
  EXPECT_CALL(*api, GetRules(_)).WillOnce(Return(std::string(kRules)));
  c->UpdateRules(true);
  EXPECT_TRUE(log.Has(Level::kError,
                      "[client] Could not start the instance update (error was: \"The API "
                      "returned something else than 200: 401\")"));
  // No rules are fetched or handed over without a started update.
  EXPECT_TRUE(router->calls.empty());
  c->UpdateRules(false);  // the flag was cleared: this one runs
  EXPECT_EQ(router->calls.size(), 1u);
}

// A key the API refuses waits twice as long after each refusal, up to an hour; other failures
// keep the period, and an accepted start returns to it.
TEST_F(ClientTest, RefusedKeysBackOffUpToAnHour) {
  auto c = Make();
  AckEverything();
  ON_CALL(*api, GetRules(_)).WillByDefault(Return(std::string(kRules)));
  // `wantBackoff` is the wait in seconds after the step; 0 means that the normal period applies.
  struct Step {
    Result<AgentInstanceUpdate> answer;
    uint64_t wantBackoff;
  };
  // The code, not the text, separates a refusal from other failures: 401 and 429 back off, while
  // 503 and a transport error without a code do not.
  const Error refused("The API returned something else than 200: 401", 401);
  const Error tooMany("The API returned something else than 200: 429", 429);
  const Error serverError("The API returned something else than 200: 503", 503);
  const Error transport("Post \"http://api/agent-instance-updates?key=***\": timed out");
  // Doubling starts from the period of 20: 40, 80, 160 and so on to 2560, and the next value,
  // 5120, is cut to 3600. The accepted answer clears the wait and sets the period to 60, so the
  // refusal after it starts at 120.
  std::vector<Step> steps = {
      {serverError, 0}, {transport, 0},    {refused, 40},   {refused, 80},   {tooMany, 160},
      {refused, 320},   {refused, 640},    {refused, 1280}, {refused, 2560}, {refused, 3600},
      {refused, 3600},  {Answer("h1"), 0}, {refused, 120},
  };
  EXPECT_CALL(*api, StartInstanceUpdate(_)).WillOnce(Return(serverError));
  c->Run(true);  // the ticker runs, so that back-off restarts it
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // The last step's accepted answer set the period to 60 seconds.
    EXPECT_CALL(*api, StartInstanceUpdate(_)).WillOnce(Return(steps[i].answer));
    c->UpdateRules(false);
    EXPECT_EQ(c->BackoffSeconds(), steps[i].wantBackoff);
  }
  EXPECT_TRUE(log.Has(Level::kDebug,
                      "[client] The API refused the instance update; the next one starts in 3600 "
                      "sec."));
  c->Stop();
}

// Failed downloads report "fail" and keep the rules in place; the next update tries again.
TEST_F(ClientTest, RulesFailureReportsFailAndKeepsRules) {
  // `wantMessage` is a part of the reported message, so a case can give just the beginning of the
  // engine's reason.
  struct Case {
    Result<std::string> answer;
    std::string wantMessage;
  } cases[] = {
      {Error("The API returned something else than 200: 500"),
       "The API returned something else than 200: 500"},
      {std::string(), "empty rules answer"},
      // The engine's own reason, with where it stopped.
      {std::string("<html>oops</html>"),
       "rules answer: not a rules message: expected an object at the top level"},
      // Well-formed JSON that is not a rules message (rules under the wrong key, a rank out of
      // range) would leave the router empty: refused as well.
      {std::string(R"({"rules":[]})"), "rules answer: not a rules message"},
      {std::string(R"({"hydra:member":[{"id":"a","source":{"path":"/a"},"rank":65536}]})"),
       "rules answer: not a rules message: hydra:member[0].rank"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.wantMessage);
    api = std::make_shared<::testing::NiceMock<MockApi>>();
    router = std::make_shared<FakeRouter>();
    AckEverything();
    auto c = Make();
    // The second update announces "h2" but fails to load it, and the third announces "h2" again.
    // It must download once more, which shows that a failed download does not record the new hash.
    EXPECT_CALL(*api, StartInstanceUpdate(_))
        .WillOnce(Return(Answer("h1")))
        .WillOnce(Return(Answer("h2")))
        .WillOnce(Return(Answer("h2")));
    EXPECT_CALL(*api, GetRules(false))
        .WillOnce(Return(std::string(kRules)))
        .WillOnce(Return(tc.answer))
        .WillOnce(Return(std::string(kRules)));
    // Matches the first update, which succeeds. The failed one reports "h1" as well, but the newer
    // expectation below catches it by its status.
    EXPECT_CALL(*api, CompleteInstanceUpdate(_, Field(&InstanceUpdateCompleted::RulesHash, "h1")))
        .Times(1);
    EXPECT_CALL(*api,
                CompleteInstanceUpdate(
                    _, AllOf(Field(&InstanceUpdateCompleted::Status, "fail"),
                             Field(&InstanceUpdateCompleted::Message, HasSubstr(tc.wantMessage)))))
        .Times(1)
        .RetiresOnSaturation();
    // Newest, and so tried first: it is meant for the third update. If the failed one already
    // reported "h2", it would be used up there and the expectation for "fail" would stay unmet.
    EXPECT_CALL(*api, CompleteInstanceUpdate(_, Field(&InstanceUpdateCompleted::RulesHash, "h2")))
        .Times(1)
        .RetiresOnSaturation();

    c->UpdateRules(true);
    c->UpdateRules(false);
    EXPECT_THAT(log.All(), HasSubstr("[client] Could not load rules: " + tc.wantMessage));
    EXPECT_EQ(router->calls.size(), 1u);  // the failed answer never reached the router
    c->UpdateRules(false);                // hash still "h1": reloads
    EXPECT_EQ(router->calls.size(), 2u);
    ::testing::Mock::VerifyAndClearExpectations(api.get());
  }
}

// A router configuration the engine cannot read: the rules serve with the default one, and the
// update is reported as failed with the engine's reason.
TEST_F(ClientTest, UnreadableRouterConfigurationReportsFailWithTheEngineReason) {
  auto c = Make();
  // The fake router returns this error although it has been given the rules.
  router->result = Error("router config: malformed JSON: TAPE_ERROR");
  EXPECT_CALL(*api, StartInstanceUpdate(_)).WillOnce(Return(Answer("h1")));
  EXPECT_CALL(*api, GetRules(false)).WillOnce(Return(std::string(kRules)));
  // Unlike after a failed download, the new hash is reported: the rules themselves are in place
  // and just their configuration was refused.
  EXPECT_CALL(*api,
              CompleteInstanceUpdate(_, AllOf(Field(&InstanceUpdateCompleted::Status, "fail"),
                                              Field(&InstanceUpdateCompleted::Message,
                                                    "router config: malformed JSON: TAPE_ERROR"),
                                              Field(&InstanceUpdateCompleted::RulesHash, "h1"))))
      .WillOnce(Return(InstanceUpdateCompletedAck{"t"}));
  c->UpdateRules(true);
  EXPECT_EQ(router->calls.size(), 1u);
  EXPECT_TRUE(log.Has(Level::kError,
                      "[client] Rules loaded without their router configuration: router config: "
                      "malformed JSON: TAPE_ERROR"));
}

// A completion the API does not acknowledge says why, not only that it happened.
TEST_F(ClientTest, UnacknowledgedCompletionLogsTheError) {
  auto c = Make();
  EXPECT_CALL(*api, StartInstanceUpdate(_)).WillOnce(Return(Answer("h1")));
  EXPECT_CALL(*api, GetRules(false)).WillOnce(Return(std::string(kRules)));
  EXPECT_CALL(*api, CompleteInstanceUpdate(_, _))
      .WillOnce(Return(Error("The API returned something else than 200: 503", 503)));
  c->UpdateRules(true);
  // log.All() gives the lines as rendered, with the quotes inside a message escaped by a
  // backslash, whereas log.Has compares the plain message.
  EXPECT_THAT(log.All(), HasSubstr("However, the instance update was \\\"success\\\" in "));
  EXPECT_THAT(log.All(), HasSubstr("Error: The API returned something else than 200: 503"));
}

TEST_F(ClientTest, UnacknowledgedCompletionKeepsTheAgentInJustBootState) {
  auto c = Make();
  router->len = 7;
  // Both answers carry the same hash, yet two downloads are expected: until a completion is
  // acknowledged, an equal hash is no reason to skip.
  EXPECT_CALL(*api, StartInstanceUpdate(_)).Times(2).WillRepeatedly(Return(Answer("h1")));
  EXPECT_CALL(*api, GetRules(false)).Times(2).WillRepeatedly(Return(std::string(kRules)));
  EXPECT_CALL(*api, CompleteInstanceUpdate(_, _))
      .WillOnce(Return(Error("json: empty")))
      .WillOnce(Return(InstanceUpdateCompletedAck{"t"}));
  c->UpdateRules(true);
  EXPECT_THAT(log.All(), HasSubstr("Could not evaluate the instance update ack response from the "
                                   "API. However, the instance update was \\\"success\\\" in "));
  EXPECT_THAT(log.All(), HasSubstr("ms. Rules: 7."));
  // Called with false, so the "just boot" line of this second update comes from the state the
  // client kept and not from the argument.
  c->UpdateRules(false);
  EXPECT_EQ(log.Count(Level::kDebug, "[client] Agent just boot, rules need to be updated."), 2);
}

TEST_F(ClientTest, OnlyOneUpdateRunsAtATime) {
  auto c = Make();
  AckEverything();
  // `entered` tells the test that the first update is inside its API call, and `release` holds it
  // there. This makes the overlap certain, without sleeps.
  std::promise<void> entered, release;
  // WillOnce is the actual check: a second update that got as far as the API would exceed it.
  EXPECT_CALL(*api, StartInstanceUpdate(_)).WillOnce([&](const auto&) {
    entered.set_value();
    release.get_future().wait();
    return Result<AgentInstanceUpdate>(Answer("h1"));
  });
  EXPECT_CALL(*api, GetRules(_)).WillOnce(Return(std::string(kRules)));
  std::thread first([&] { c->UpdateRules(true); });
  entered.get_future().wait();
  // If this call waited for the first update, the test would hang, because `release` is set after
  // it.
  c->UpdateRules(false);  // returns at once: one is running
  release.set_value();
  first.join();
  EXPECT_EQ(router->calls.size(), 1u);
}

TEST_F(ClientTest, IntervalChangesRestartTheTicker) {
  auto c = Make();
  AckEverything();
  ON_CALL(*api, GetRules(_)).WillByDefault(Return(std::string(kRules)));
  // Four answers: the change to 60 during Run, the same 60 again, then 5 twice. Each repeated
  // value must leave the ticker alone.
  EXPECT_CALL(*api, StartInstanceUpdate(_))
      .WillOnce(Return(Answer("h1", 60)))
      .WillOnce(Return(Answer("h1", 60)))
      .WillOnce(Return(Answer("h1", 5)))
      .WillOnce(Return(Answer("h1", 5)));
  c->Run(true);
  // Can be read straight after Run, because Run(true) completes the first update before it
  // returns.
  EXPECT_EQ(c->UpdateInterval(), 60u);
  c->UpdateRules(false);
  // The log is never cleared here, so the counts cover everything since Run; the second answer of
  // 60 has added nothing.
  EXPECT_EQ(log.Count(Level::kInfo, "[client] Rules being updated every 60 sec."), 1);
  EXPECT_EQ(log.Count(Level::kDebug, "[client] ticker restarted."), 1);
  c->UpdateRules(false);
  c->UpdateRules(false);
  // The answers asked for 5 seconds; the client does not go below 20.
  EXPECT_EQ(c->UpdateInterval(), 20u);
  // Two over the whole test, although just one of the four answers moves the interval back to 20.
  EXPECT_EQ(log.Count(Level::kInfo, "[client] Rules being updated every 20 sec."), 2);
  c->Stop();
}

TEST_F(ClientTest, IntervalChangeWhileStoppedWarns) {
  auto c = Make();
  c->SetUpdateInterval(60);
  // The new interval is stored even though no ticker runs, and the warning says that nothing will
  // tick with it.
  EXPECT_TRUE(
      log.Has(Level::kWarn, "[client] No reset ticker, rules are not updated every 60 sec."));
  c->SetUpdateInterval(60);
  // Still one: setting the value already in force is not a change and gives no second warning.
  EXPECT_EQ(
      log.Count(Level::kWarn, "[client] No reset ticker, rules are not updated every 60 sec."), 1);
  c->SetUpdateInterval(20);  // back to the creation value: a change again
  EXPECT_EQ(c->UpdateInterval(), 20u);
}

TEST_F(ClientTest, LoggingFollowsTheApiUnlessConfigured) {
  // `first` and `second` are the logging flags of two successive answers. A line is expected for
  // the first setting and for each real change, so true followed by true logs once and true
  // followed by false twice. With a configured value the answers have no effect: {true, false,
  // false} stays enabled and logs a single line.
  struct Case {
    std::optional<bool> config;
    bool first, second;
    std::vector<std::string> wantLines;
    bool wantFinal;
  } cases[] = {
      {std::nullopt, true, true, {"[harvester] The logs feature has been enabled."}, true},
      {std::nullopt,
       true,
       false,
       {"[harvester] The logs feature has been enabled.",
        "[harvester] The logs feature has been disabled."},
       false},
      {false, true, true, {"[harvester] The logs feature has been disabled."}, false},
      {true, false, false, {"[harvester] The logs feature has been enabled."}, true},
  };
  for (auto& tc : cases) {
    api = std::make_shared<::testing::NiceMock<MockApi>>();
    AckEverything();
    ON_CALL(*api, GetRules(_)).WillByDefault(Return(std::string(kRules)));
    // Cleared before Make, so that a line written while the harvester and client are being built
    // counts for this case.
    log.Clear();
    auto c = Make(tc.config);
    EXPECT_CALL(*api, StartInstanceUpdate(_))
        .WillOnce(Return(Answer("h1", 60, false, tc.first)))
        .WillOnce(Return(Answer("h1", 60, false, tc.second)));
    c->UpdateRules(true);
    c->UpdateRules(false);
    std::string all = log.All();
    // Counts the harvester's lines of either kind, so a surplus "enabled" or "disabled" is found
    // and not just a missing one.
    size_t lines = 0;
    for (size_t p = all.find("[harvester] The logs"); p != std::string::npos;
         p = all.find("[harvester] The logs", p + 1)) {
      ++lines;
    }
    EXPECT_EQ(lines, tc.wantLines.size()) << all;
    for (const auto& l : tc.wantLines) EXPECT_TRUE(log.Has(Level::kInfo, l)) << l;
    EXPECT_EQ(harvester->Logging(), tc.wantFinal);
    ::testing::Mock::VerifyAndClearExpectations(api.get());
  }
}

TEST_F(ClientTest, StopIsPromptAndRunAgainWorks) {
  auto c = Make();
  AckEverything();
  ON_CALL(*api, GetRules(_)).WillByDefault(Return(std::string(kRules)));
  // Three calls of Run but two starts: the one made while the client is running must not update
  // again.
  EXPECT_CALL(*api, StartInstanceUpdate(_)).Times(2).WillRepeatedly(Return(Answer("h1", 60)));
  c->Run(true);
  EXPECT_TRUE(c->IsRunning());
  c->Run(true);  // already running: nothing
  c->Stop();
  EXPECT_FALSE(c->IsRunning());
  c->Run(true);  // started again, first update again
  c->Stop();
  // No tick is pending any more, so the pool drains without waiting out the 60-second period.
  auto drained = std::async(std::launch::async, [&] { pool.join(); });
  // join() waits for the work left in the pool, so a timer still pending would hold it for up to
  // 60 seconds; the limit of 10 lies well below that and leaves room for a slow machine.
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
}  // namespace agent::client
