/*
 * Checks the path of an engine record into the agent's log: the engine hands a level and a
 * malloc'd text to the callback, which maps the level, writes the text to the registered logger
 * and frees it. The first test calls the callback directly with its own target, the others
 * register a logger and provoke a record with a request that is not JSON. Registration is
 * process-wide and the latest one wins, so each of these tests registers before it makes the
 * engine call.
 */
#include "agent/libmavlen/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/libmavlen/request.h"
#include "agent/tests/libmavlen/log_capture.h"

namespace agent::libmavlen {
namespace {

using logger::Level;

// Ownership of the copy goes to the callback. It has to come from malloc, with one byte more for
// the terminator, to match the free on the other side.
char* Malloced(const char* text) {
  char* out = static_cast<char*>(std::malloc(std::strlen(text) + 1));
  std::strcpy(out, text);
  return out;
}

// Negative levels are dropped, 0 and 1 both become errors, and everything from 4 up is debug; the
// extremes of the 16-bit range are included.
TEST(AgentLogCallback, MapsEngineLevelsAndReleasesTheText) {
  struct Case {
    std::int16_t level;
    std::optional<Level> want;
  } cases[] = {
      {-1, std::nullopt}, {-32768, std::nullopt}, {0, Level::kError},
      {1, Level::kError}, {2, Level::kWarn},      {3, Level::kInfo},
      {4, Level::kDebug}, {5, Level::kDebug},     {32767, Level::kDebug},
  };
  for (const auto& c : cases) {
    // A new capture for each level, so the count of one entry below is not disturbed by earlier
    // cases.
    testing::LogCapture log;
    logger::Logger target = log.logger();
    // Every text is malloc'd; the callback must free it on every path (checked under ASan).
    agent_log_callback(Malloced("ERROR - message text"), &target, c.level);
    auto entries = log.Entries();
    if (!c.want) {
      EXPECT_TRUE(entries.empty()) << c.level;
      continue;
    }
    ASSERT_EQ(entries.size(), 1u) << c.level;
    EXPECT_EQ(entries[0].first, *c.want) << c.level;
    EXPECT_NE(entries[0].second.find("msg=\"ERROR - message text\""), std::string::npos)
        << entries[0].second;
  }
}

TEST(InitLogCallback, EngineRecordsReachTheAgentLogAtErrorLevel) {
  testing::LogCapture first;
  InitLogCallback(first.logger());
  testing::LogCapture log;
  InitLogCallback(log.logger());  // replaces the earlier registration
  Request bad = Request::NewRequestFromJson("not json");
  EXPECT_TRUE(bad.Null());
  auto lines = log.Lines("ERROR - cannot deserialize request ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" for string not json"), std::string::npos) << lines[0];
  EXPECT_EQ(log.Count(Level::kError, "ERROR - cannot deserialize request "), 1);
  // The replaced logger gets nothing: a record goes to the latest registration only, not to both.
  EXPECT_TRUE(first.Entries().empty());
}

// The engine's records take the agent's logging path: with a queued logger they are written by its
// writer thread, never by the thread that made the engine call.
TEST(InitLogCallback, EngineRecordsGoThroughTheLoggerQueue) {
  // Keeps the writing thread's id next to each line, at the same index, so the test can tell who
  // wrote it.
  struct Recorder : logger::Output {
    void Write(logger::Level, std::string_view line) override {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
      writers.push_back(std::this_thread::get_id());
    }
    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::thread::id> writers;
  };
  auto out = std::make_shared<Recorder>();
  logger::Logger queued =
      logger::Logger::CreateQueued(Level::kTrace, {out}, false, 64, {{"instance_name", "e"}});
  InitLogCallback(queued);
  Request bad = Request::NewRequestFromJson("not json");
  EXPECT_TRUE(bad.Null());
  // The record may still be waiting in the queue when the engine call returns; without the flush
  // the line count below could be read too early.
  queued.Flush();
  testing::LogCapture after;
  InitLogCallback(after.logger());  // later tests find their own capture
  std::lock_guard lock(out->mu);
  ASSERT_EQ(out->lines.size(), 1u);
  EXPECT_NE(out->lines[0].find("ERROR - cannot deserialize request "), std::string::npos);
  EXPECT_NE(out->writers[0], std::this_thread::get_id());
}

}  // namespace
}  // namespace agent::libmavlen
