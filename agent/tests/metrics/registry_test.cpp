/*
 * Tests the process-wide counters, first on private ProcessMetrics objects and then through the
 * agents that feed them. The second group reads the instance behind Process(), which outlives each
 * test, so the drop counts are compared as differences from a value read just before the step
 * under test.
 */
#include "agent/metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "agent/tests/metrics/metrics_fixture.h"

namespace agent::metrics {
namespace {

using namespace std::chrono_literals;

// From 100 to 599 the slot is status / 100 - 1, so 404 lands in slot 3. Whatever lies outside that
// range, such as 0, 99, 600 or -1, is counted in the last slot with the 5xx statuses.
TEST(ProcessMetrics, ProxyStatusesCountByClass) {
  struct Case {
    int status;
    std::size_t index;
  } cases[] = {{100, 0}, {199, 0}, {200, 1}, {204, 1}, {301, 2}, {399, 2}, {404, 3},
               {499, 3}, {500, 4}, {599, 4}, {0, 4},   {99, 4},  {600, 4}, {-1, 4}};
  for (const auto& c : cases) {
    // A new object for each case, so exactly one slot may hold 1 and the others must still be 0.
    ProcessMetrics m;
    m.ProxyRequestServed(c.status);
    ProcessSnapshot s = m.Read();
    for (std::size_t i = 0; i < s.ProxyRequests.size(); ++i) {
      EXPECT_EQ(s.ProxyRequests[i], i == c.index ? 1u : 0u) << "status " << c.status;
    }
  }
}

// Four threads of 10000 rounds give 40000 frames and, at two entries a round, 80000 drops; a lost
// increment would show in these totals. The open connections rise and fall back to 0, and the one
// opened after the join leaves 1.
TEST(ProcessMetrics, CountsFromManyThreadsAddUp) {
  ProcessMetrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m] {
      for (int i = 0; i < 10000; ++i) {
        m.ModuleConnectionOpened();
        m.ModuleFrameServed();
        m.ProxyRequestServed(200);
        m.LogEntriesDropped(2);
        m.ModuleConnectionClosed();
      }
    });
  }
  for (auto& t : threads) t.join();
  m.ModuleConnectionOpened();
  m.RulesCompiled(1500us);
  ProcessSnapshot s = m.Read();
  EXPECT_EQ(s.ModuleConnectionsOpen, 1);
  EXPECT_EQ(s.ModuleFramesServed, 40000u);
  EXPECT_EQ(s.ProxyRequests[1], 40000u);
  EXPECT_EQ(s.LogEntriesDropped, 80000u);
  EXPECT_EQ(s.RulesCompileTime, 1500us);
}

// The process counters are fed where the events happen: the harvester drops entries, the
// project router compiles rules.
class ProcessCountersTest : public testing::AgentFixture {};

TEST_F(ProcessCountersTest, EntriesLoggedWhileLoggingIsOffAreDropped) {
  auto agent = MakeAgent("off", /*update=*/false);  // logging stays off until an update
  const std::uint64_t before = Process().Read().LogEntriesDropped;
  agent->Log(R"({"a":1})");
  agent->Log(R"({"b":2})");
  EXPECT_EQ(Process().Read().LogEntriesDropped - before, 2u);
  // The entries were discarded, not held back for a later update.
  EXPECT_EQ(agent->Harvester->Len(), 0u);
}

TEST_F(ProcessCountersTest, EntriesOfABatchTheApiRefusesAreDropped) {
  auto agent = MakeAgent("refused", /*update=*/true, "n", 1, /*acceptLogs=*/false);
  for (int i = 0; i < 3; ++i) agent->Log(R"({"e":1})");
  // Read after logging and before the flush, so the difference of 3 belongs to the refused batch
  // and not to the Log calls.
  const std::uint64_t before = Process().Read().LogEntriesDropped;
  agent->Harvester->flush();
  EXPECT_EQ(Process().Read().LogEntriesDropped - before, 3u);
  EXPECT_TRUE(log_.Has(logger::Level::kError, "[harvester] Logs could not be flushed."));
}

TEST_F(ProcessCountersTest, EntriesOfASentBatchAreNotDropped) {
  auto agent = MakeAgent("sent", /*update=*/true, "n", 1, /*acceptLogs=*/true);
  for (int i = 0; i < 3; ++i) agent->Log(R"({"e":1})");
  const std::uint64_t before = Process().Read().LogEntriesDropped;
  agent->Harvester->flush();
  EXPECT_EQ(Process().Read().LogEntriesDropped, before);
  // An empty buffer with an unchanged drop count means the entries left by being sent.
  EXPECT_EQ(agent->Harvester->Len(), 0u);
}

TEST_F(ProcessCountersTest, ARuleUpdateRecordsItsCompileTime) {
  // An earlier test may have left a compile time in the shared metrics, so zero is recorded before
  // the agent is made.
  Process().RulesCompiled(0ns);
  auto agent = MakeAgent("compiled", /*update=*/true, "n", 200);
  EXPECT_GT(Process().Read().RulesCompileTime, 0ns);
  EXPECT_EQ(agent->MainRouter->RulesCount(), 200u);
}

}  // namespace
}  // namespace agent::metrics
