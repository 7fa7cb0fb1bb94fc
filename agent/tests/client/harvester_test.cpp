/*
 * Tests the log harvester against a mocked API and the ticker against a real thread pool. Most
 * harvester tests follow one path: Log puts entries in the buffer, flush passes a batch to the
 * mocked FlushLogs, and the lambda there copies the request so that its decoded content can be
 * checked afterwards. This relies on flush returning only after the mock has answered. The ticker
 * tests share a counter with the callback under a mutex and wait on a condition variable, so they
 * end as soon as enough ticks have come.
 */
#include "agent/client/harvester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>
#include <condition_variable>
#include <future>
#include <stdexcept>
#include <thread>

#include "agent/client/ticker.h"
#include "agent/datatypes/log_batch.h"
#include "agent/tests/client/test_support.h"

namespace agent::client {
namespace {

using datatypes::FlushRequest;
using logger::Level;
using ::testing::_;
using testing::LogCapture;
using testing::MockApi;
using ::testing::Return;

class HarvesterTest : public ::testing::Test {
 protected:
  std::shared_ptr<Harvester> Make(bool misconfigured = false, bool logging = true) {
    return NewHarvester("web-1", misconfigured, log.Make(), testing::AsApi(api), logging,
                        pool.get_executor());
  }
  boost::asio::thread_pool pool{1};
  // Loggers made from this hold a plain pointer to it, since Make uses a deleter that does
  // nothing. It therefore has to outlive the harvesters, which are locals of the test bodies.
  LogCapture log;
  // Strict, so a call without an expectation fails the test. That makes a bare flush() a check
  // that nothing is sent.
  std::shared_ptr<MockApi> api = std::make_shared<::testing::StrictMock<MockApi>>();
};

TEST_F(HarvesterTest, FlushSendsOneBatchAndEmptiesTheBuffer) {
  auto h = Make();
  h->Log(R"({"a":1})");
  h->Log(R"({"b":2})");
  // Two entries of 7 bytes and the comma between them: 7 + 1 + 7 = 15. The brackets of the batch
  // are not counted.
  EXPECT_EQ(h->Len(), 15u);
  FlushRequest sent;
  EXPECT_CALL(*api, FlushLogs(_)).WillOnce([&](const FlushRequest& r) {
    sent = r;
    return Status::Ok();
  });
  // Taken right before and after the flush, in milliseconds like InstanceTime, so the stamp can be
  // checked without a fake clock.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  h->flush();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_EQ(datatypes::DecodeLogBatch(sent.LogsZipped, 1 << 20).value(), R"([{"a":1},{"b":2}])");
  EXPECT_EQ(sent.InstanceName, "web-1");
  EXPECT_GE(sent.InstanceTime, before);
  EXPECT_LE(sent.InstanceTime, after);
  EXPECT_EQ(h->Len(), 0u);
  EXPECT_TRUE(log.Has(Level::kDebug, "[harvester] Going to flush 15 bytes of logs."));
  h->flush();  // nothing buffered: no request (the strict mock would fail otherwise)
}

TEST_F(HarvesterTest, EntriesAreTakenUnchecked) {
  auto h = Make();
  // Entries are joined byte for byte. The empty one leaves two commas in a row and the third keeps
  // its leading space and line feed, so the batch need not be valid JSON.
  h->Log("not json");
  h->Log("");
  h->Log(" {\"x\": 1}\n");
  FlushRequest sent;
  EXPECT_CALL(*api, FlushLogs(_)).WillOnce([&](const FlushRequest& r) {
    sent = r;
    return Status::Ok();
  });
  h->flush();
  EXPECT_EQ(datatypes::DecodeLogBatch(sent.LogsZipped, 1 << 20).value(),
            "[not json,, {\"x\": 1}\n]");
}

TEST_F(HarvesterTest, EntriesWaitWhileLoggingIsOff) {
  auto h = Make();
  h->Log(R"({"a":1})");
  h->SetLogging(false, false);
  // Ignored on arrival because logging is off, so the length stays at the 7 bytes of the first
  // entry.
  h->Log(R"({"dropped":1})");
  h->flush();  // off: nothing sent, nothing lost
  EXPECT_EQ(h->Len(), 7u);
  h->SetLogging(true, false);
  FlushRequest sent;
  EXPECT_CALL(*api, FlushLogs(_)).WillOnce([&](const FlushRequest& r) {
    sent = r;
    return Status::Ok();
  });
  h->flush();
  EXPECT_EQ(datatypes::DecodeLogBatch(sent.LogsZipped, 1 << 20).value(), R"([{"a":1}])");
}

TEST_F(HarvesterTest, RefusedBatchIsDroppedWithTheErrorLine) {
  auto h = Make();
  h->Log("{}");
  EXPECT_CALL(*api, FlushLogs(_))
      .WillOnce(Return(Error("The API answer something wrong (status code: 200)")));
  // The batch is not put back after a refusal: the buffer is empty afterwards and the error's text
  // ends up in parentheses in the log line.
  h->flush();
  EXPECT_TRUE(log.Has(Level::kError,
                      "[harvester] Logs could not be flushed. They have been dropped. (The API "
                      "answer something wrong (status code: 200))"));
  EXPECT_EQ(h->Len(), 0u);
}

// A line is expected on a first run, whatever the state was, and otherwise only when the effective
// state changes. A misconfigured harvester stays off: asking for true still reports "disabled",
// and asking again reports nothing.
TEST_F(HarvesterTest, SetLoggingReportsFirstRunAndChanges) {
  struct Step {
    bool enabled, firstRun;
    const char* wantLine;  // nullptr: no line
  };
  struct Case {
    bool misconfigured, initial;
    std::vector<Step> steps;
  } cases[] = {
      {false,
       false,
       {{true, true, "[harvester] The logs feature has been enabled."},
        {true, false, nullptr},
        {false, false, "[harvester] The logs feature has been disabled."},
        {false, false, nullptr},
        {false, true, "[harvester] The logs feature has been disabled."}}},
      {true,
       false,
       {{true, true, "[harvester] The logs feature has been disabled."}, {true, false, nullptr}}},
  };
  for (const auto& c : cases) {
    auto h = Make(c.misconfigured, c.initial);
    for (const auto& s : c.steps) {
      // Leaves only this step's lines in the capture, which the check for an empty log depends on.
      log.Clear();
      h->SetLogging(s.enabled, s.firstRun);
      if (s.wantLine) {
        EXPECT_TRUE(log.Has(Level::kInfo, s.wantLine)) << log.All();
      } else {
        EXPECT_EQ(log.All(), "");
      }
    }
    if (c.misconfigured) {
      EXPECT_FALSE(h->Logging());
    }
  }
}

TEST_F(HarvesterTest, LogIsNotBlockedBySending) {
  auto h = Make();
  h->Log("1");
  // The first send signals entered and then parks until release is set, which keeps a flush in
  // progress for as long as the test needs.
  std::promise<void> entered, release;
  FlushRequest second;
  EXPECT_CALL(*api, FlushLogs(_))
      .WillOnce([&](const FlushRequest&) {
        entered.set_value();
        release.get_future().wait();
        return Status::Ok();
      })
      .WillOnce([&](const FlushRequest& r) {
        second = r;
        return Status::Ok();
      });
  // Needs its own thread because flush does not return while the mock is parked.
  std::thread flusher([&] { h->flush(); });
  entered.get_future().wait();
  h->Log("2");  // would dead-lock if the send held the buffer lock
  // Only "2" is counted: the entry being sent has already left the buffer.
  EXPECT_EQ(h->Len(), 1u);
  release.set_value();
  flusher.join();
  h->flush();
  EXPECT_EQ(datatypes::DecodeLogBatch(second.LogsZipped, 100).value(), "[2]");
}

// Entries that would take the buffer past its bound are dropped and counted; the next flush
// reports the count once and sends what was kept, in the usual batch format.
TEST_F(HarvesterTest, FullBufferDropsAndCountsEntries) {
  auto h = NewHarvester("web-1", false, log.Make(), testing::AsApi(api), true, pool.get_executor(),
                        /*maxBufferBytes=*/11);
  // Kept: "1234,5678,0" (11 bytes); "toolong" would need 17 and "1" 13.
  for (const char* entry : {"1234", "5678", "toolong", "0", "1"}) h->Log(entry);
  // The refused "toolong" does not close the buffer. With 9 bytes held, "0" still fits as 9 + 1 +
  // 1 = 11, so the bound itself is allowed.
  EXPECT_EQ(h->Len(), 11u);
  EXPECT_EQ(h->Dropped(), 2u);
  FlushRequest sent;
  EXPECT_CALL(*api, FlushLogs(_)).WillOnce([&](const FlushRequest& r) {
    sent = r;
    return Status::Ok();
  });
  h->flush();
  EXPECT_EQ(datatypes::DecodeLogBatch(sent.LogsZipped, 100).value(), "[1234,5678,0]");
  EXPECT_EQ(log.Count(Level::kWarn,
                      "[harvester] 2 log entries have been dropped: the buffer holds at most 11 "
                      "bytes."),
            1);
  // The flush reset both the count and the length, so a new entry is taken as into a fresh buffer.
  h->Log("ab");
  EXPECT_EQ(h->Dropped(), 0u);
  EXPECT_EQ(h->Len(), 2u);
}

// Stop cancels the flush in progress: what it holds is dropped, not sent.
TEST_F(HarvesterTest, StopCancelsTheFlush) {
  auto h = Make();
  h->Log(R"({"a":1})");
  h->Stop();
  h->flush();  // the strict mock fails on any call
  // This is part of the line logged for a failed send; a cancelled flush must not be reported as
  // one.
  EXPECT_EQ(log.All().find("could not be"), std::string::npos) << log.All();
}

TEST(Ticker, TicksUntilStoppedAndTakesNewPeriods) {
  boost::asio::thread_pool pool{1};
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  auto t = Ticker::Create(
      pool.get_executor(), std::chrono::milliseconds(2),
      [&] {
        std::lock_guard lock(mu);
        ++ticks;
        cv.notify_all();
      },
      logger::Logger());
  EXPECT_FALSE(t->Reset(std::chrono::milliseconds(1)));  // stopped: applies at Start
  EXPECT_FALSE(t->Running());
  t->Start();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ticks >= 3; }));
  }
  // True because the ticker is running. The long period leaves a wait of an hour pending for Stop
  // to deal with.
  EXPECT_TRUE(t->Reset(std::chrono::hours(1)));
  t->Stop();
  EXPECT_FALSE(t->Running());
  // join returns only when the pool has no work left, so finishing within seconds shows that Stop
  // ended the one-hour wait.
  auto drained = std::async(std::launch::async, [&] { pool.join(); });
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A callback that throws is reported on the ticker's logger, and the ticks go on.
TEST(Ticker, EscapedExceptionsAreLoggedAndTicksGoOn) {
  LogCapture log;
  boost::asio::thread_pool pool{1};
  std::mutex mu;
  std::condition_variable cv;
  int ticks = 0;
  auto t = Ticker::Create(
      pool.get_executor(), std::chrono::milliseconds(1),
      [&] {
        {
          // The tick is counted and signalled before the throw, so the waiting test sees it
          // although the callback ends in an exception.
          std::lock_guard lock(mu);
          ++ticks;
        }
        cv.notify_all();
        throw std::runtime_error("tick broke");
      },
      log.Make().Component("client"));
  t->Start();
  {
    std::unique_lock lock(mu);
    // The second tick is the proof that the first exception did not end the ticker.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return ticks >= 2; }));
  }
  t->Stop();
  // Waits for a callback that may still be running, so the log is complete when it is read.
  pool.join();
  EXPECT_TRUE(log.Has(Level::kError, "[client] ticker callback failed: tick broke"));
}

}  // namespace
}  // namespace agent::client
