/*
 * Pins down how one project's metrics are built and written as JSON. The helpers are tested first
 * with fixed inputs: text repair, elapsed time with its saturated value, and the encoder. Then
 * NewFromAgent fills a ProjectStatistic from an agent made by the fixture, once before its first
 * update and once after an update with traffic and log entries. Time is passed in rather than read
 * inside, so the expected ages are exact.
 */
#include "agent/metrics/project.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>

#include "agent/tests/metrics/metrics_fixture.h"

namespace agent::metrics {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The replacement is per byte, not per sequence: the two bytes C0 AF become two U+FFFD characters.
// The literals around FF are split because a hex escape would otherwise take the following "b" as
// another digit. The last case gives its length, 3 + 1 + 4 = 8, since a plain literal would end at
// the NUL.
TEST(ValidUtf8, KeepsValidTextAndReplacesEachInvalidByte) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},                                                     // never a UTF-8 byte
      {"\xC3", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate half
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.out) << c.in;
}

TEST(ElapsedMilliseconds, WholeMillisecondsAndTheSaturatedValueBeforeAnyUpdate) {
  const Clock::time_point now = Clock::now();
  // The gap from the clock's epoch to now still fits in 64-bit nanoseconds, so this result comes
  // from treating the default time point as "no update", not from overflow.
  EXPECT_EQ(ElapsedMilliseconds(Clock::time_point{}, now), kNeverUpdated);
  // 9223372036854775807 ns divided by 1,000,000 is 9223372036854 ms, the number the JSON tests
  // expect as text.
  EXPECT_EQ(kNeverUpdated, std::numeric_limits<std::int64_t>::max() / 1'000'000);
  EXPECT_EQ(ElapsedMilliseconds(now, now), 0);
  EXPECT_EQ(ElapsedMilliseconds(now - 1999us, now), 1);  // remainder dropped
  EXPECT_EQ(ElapsedMilliseconds(now - 90s, now), 90'000);
  // A clock set back after the update began: negative, as measured.
  EXPECT_EQ(ElapsedMilliseconds(now + 5ms, now), -5);
  // Far enough apart to overflow a nanosecond count: saturated, not wrapped.
  EXPECT_EQ(ElapsedMilliseconds(Clock::time_point(Clock::duration::min() / 2),
                                Clock::time_point(Clock::duration::max() / 2 + 1000ms)),
            kNeverUpdated);
}

TEST(EncodeJson, NoStatisticIsTheEmptyArray) {
  auto out = EncodeJson({});
  // ASSERT, not EXPECT: the next line dereferences the result, which needs a value.
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, "[]");
}

TEST(EncodeJson, MembersInOrderAndTextsEscaped) {
  ProjectStatistic a{"key-1", "Shop", 12, 1500, 37, 4096, 5};
  ProjectStatistic b{"k\"2\\", "line\nbreak \xC3\xA9t\xC3\xA9 \x01 \xFF", 0, kNeverUpdated, 0, 0,
                     0};
  auto out = EncodeJson({a, b});
  ASSERT_TRUE(out.ok());
  // Raw literals keep backslashes as they are, so the expected bytes beyond ASCII come in ordinary
  // literals between them.
  EXPECT_EQ(*out,
            R"([{"id":"key-1","name":"Shop","rules":12,"milliseconds_since_last_update":1500,)"
            R"("last_update_duration":37,"log_buffer_size":4096,"total_requests":5},)"
            R"({"id":"k\"2\\","name":"line\nbreak )"
            "\xC3\xA9t\xC3\xA9"
            R"( \u0001 )"
            "\xEF\xBF\xBD"
            R"(","rules":0,"milliseconds_since_last_update":9223372036854,)"
            R"("last_update_duration":0,"log_buffer_size":0,"total_requests":0}])");
}

// NewFromAgent against a real agent: router, update loop and harvester fed by a fake API.
class NewFromAgentTest : public testing::AgentFixture {};

TEST_F(NewFromAgentTest, AgentNeverUpdatedHasNoNameNoRulesAndTheSaturatedAge) {
  auto agent = MakeAgent("quiet", /*update=*/false);
  ProjectStatistic s = NewFromAgent("quiet", *agent, Clock::now());
  EXPECT_EQ(s.Id, "quiet");
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.Rules, 0u);
  EXPECT_EQ(s.LastUpdateElapsedTime, kNeverUpdated);
  EXPECT_TRUE(s.NeverUpdated());
  EXPECT_EQ(s.LastUpdateDuration, 0);
  EXPECT_EQ(s.LogBufferSize, 0u);
  EXPECT_EQ(s.TotalRequests, 0);
}

TEST_F(NewFromAgentTest, UpdatedAgentReportsNameRulesBufferAndEveryKindOfMatch) {
  auto agent = MakeAgent("shop", /*update=*/true, "Shop \"Main\"", 3);
  // Module matches go through the agent; proxied requests through the router's asynchronous
  // match, as the proxy calls it. Both count.
  for (int i = 0; i < 3; ++i) ModuleMatch(*agent, "/p1");
  for (int i = 0; i < 2; ++i) ProxyMatch(*agent, "/p2");
  agent->Log(R"({"a":1})");
  agent->Log(R"({"b":2})");

  // One time point serves both NewFromAgent and the expected age below; two readings of the clock
  // could differ by a millisecond.
  const auto now = Clock::now();
  ProjectStatistic s = NewFromAgent("shop", *agent, now);
  EXPECT_EQ(s.Id, "shop");
  EXPECT_EQ(s.Name, "Shop \"Main\"");
  EXPECT_EQ(s.Rules, 3u);
  EXPECT_EQ(s.TotalRequests, 5);
  // The buffer counts the comma between entries but no enclosing brackets: 7 + 1 + 7 = 15 bytes.
  EXPECT_EQ(s.LogBufferSize, std::string(R"({"a":1},{"b":2})").size());
  EXPECT_EQ(s.LastUpdateDuration, agent->AgentClient->LastUpdateDuration());
  EXPECT_EQ(s.LastUpdateElapsedTime, ElapsedMilliseconds(agent->AgentClient->LastUpdateAt(), now));
  // Zero is allowed because the update may have begun less than a millisecond ago.
  EXPECT_GE(s.LastUpdateElapsedTime, 0);
  EXPECT_FALSE(s.NeverUpdated());
}

}  // namespace
}  // namespace agent::metrics
