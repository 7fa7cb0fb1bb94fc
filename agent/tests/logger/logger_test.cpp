#include "agent/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "agent/tests/support/temp_dir.h"

namespace agent::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Collects every line the logger hands to it.
class Capture : public Output {
 public:
  void Write(Level level, std::string_view line) override {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    levels.push_back(level);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Level> levels;
};

TEST(ParseLevel, AcceptsEveryNameInAnyCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::kPanic}, {"FATAL", Level::kFatal}, {"Error", Level::kError},
      {"warn", Level::kWarn},   {"WARNING", Level::kWarn}, {"info", Level::kInfo},
      {"dEbUg", Level::kDebug}, {"trace", Level::kTrace},  {"", std::nullopt},
      {"verbose", std::nullopt}, {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

TEST(QuoteValue, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"web-1", "web-1"},
      {"a.b_c/d@e^f+g", "a.b_c/d@e^f+g"},
      {"", ""},
      {"two words", "\"two words\""},
      {"[server] x", "\"[server] x\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      {"a:b", "\"a:b\""},
      {"a=b", "\"a=b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteValue(c.in), c.want) << c.in;
}

TEST(FormatEntry, TextLayoutOrderAndQuoting) {
  auto now = std::chrono::system_clock::now();
  Fields fields{{"zeta", "last"}, {"instance_name", "web 1"}, {"alpha", "1"}};
  std::string line = FormatEntry(now, Level::kWarn, "[proxy] slow backend", fields, false);
  EXPECT_THAT(line, MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                 "(Z|[+-][0-9]{2}:[0-9]{2})\" level=warning "
                                 "msg=\"\\[proxy\\] slow backend\" alpha=1 "
                                 "instance_name=\"web 1\" zeta=last\n"));
}

TEST(FormatEntry, EmptyMessageIsLeftOut) {
  std::string line =
      FormatEntry(std::chrono::system_clock::now(), Level::kInfo, "", {{"k", "v"}}, false);
  EXPECT_THAT(line, Not(HasSubstr("msg=")));
  EXPECT_THAT(line, HasSubstr(" level=info k=v\n"));
}

TEST(FormatEntry, LevelNames) {
  std::pair<Level, const char*> cases[] = {
      {Level::kPanic, "panic"}, {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarn, "warning"}, {Level::kInfo, "info"},  {Level::kDebug, "debug"},
      {Level::kTrace, "trace"},
  };
  for (auto [level, name] : cases) {
    std::string line = FormatEntry(std::chrono::system_clock::now(), level, "m", {}, false);
    EXPECT_THAT(line, HasSubstr(std::string(" level=") + name + " msg=m\n"));
  }
}

TEST(FormatEntry, TerminalLayoutHasAbbreviatedLevelMessageAndFields) {
  std::string line = FormatEntry(std::chrono::system_clock::now(), Level::kError, "boom",
                                 {{"instance_name", "n"}}, true);
  EXPECT_THAT(line, HasSubstr("ERRO"));
  EXPECT_THAT(line, HasSubstr("boom"));
  EXPECT_THAT(line, HasSubstr("instance_name\x1b[0m=n"));
  EXPECT_EQ(line.back(), '\n');
}

TEST(Logger, DropsEntriesBelowThresholdAndAddsFieldsAndPrefix) {
  auto cap = std::make_shared<Capture>();
  Logger root = Logger::Make(Level::kInfo, {cap}, false);
  Logger log = root.WithField("instance_name", "i1").Component("client");
  log.Debug("hidden");
  log.Trace("hidden");
  log.Info("shown");
  log.WithField("project", "p").Errorf("failed {} times: {}", 3, "timeout");
  log.Warnln("a", 1, "b");
  ASSERT_EQ(cap->lines.size(), 3u);
  EXPECT_THAT(cap->lines[0], HasSubstr("level=info msg=\"[client] shown\" instance_name=i1\n"));
  EXPECT_THAT(cap->lines[1], HasSubstr("level=error msg=\"[client] failed 3 times: timeout\" "
                                       "instance_name=i1 project=p\n"));
  EXPECT_THAT(cap->lines[2], HasSubstr("msg=\"[client] a 1 b\""));
  EXPECT_TRUE(log.Enabled(Level::kInfo));
  EXPECT_FALSE(log.Enabled(Level::kDebug));
}

TEST(Logger, DefaultLoggerDiscards) {
  Logger log;
  log.Error("nowhere");  // must not crash or print
  SUCCEED();
}

TEST(Logger, LinesOfConcurrentThreadsStayWhole) {
  auto cap = std::make_shared<Capture>();
  Logger log = Logger::Make(Level::kInfo, {cap}, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.WithField("t", std::to_string(t)).Info("entry");
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(cap->lines.size(), 800u);
  for (const auto& l : cap->lines) EXPECT_THAT(l, MatchesRegex(".*msg=entry t=[0-3]\n"));
}

TEST(Create, StderrCarriesInstanceNameAndDebugNeedsTheSwitch) {
  ::testing::internal::CaptureStderr();
  Logger log = Create("web.example", {}, false);
  log.Info("[server] hello");
  log.Debug("[server] quiet");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("msg=\"[server] hello\" instance_name=web.example\n"));
  EXPECT_THAT(err, Not(HasSubstr("quiet")));

  ::testing::internal::CaptureStderr();
  Logger dbg = Create("needs quoting", {}, true);
  dbg.Debug("[server] loud");
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("level=debug msg=\"[server] loud\" instance_name=\"needs quoting\"\n"));
}

TEST(Create, FileAtWarnGetsWarnAndMoreSevereOnly) {
  agent::testing::TempDir dir;
  LogSettings settings;
  settings.File = FileSettings{"warn", dir / "logs/agent.log"};
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Info("info-entry");
  log.Warn("warn-entry");
  log.Error("error-entry");
  log.Panic("panic-entry");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("info-entry"));
  std::string file = agent::testing::ReadFile(dir / "logs/agent.log");
  EXPECT_THAT(file, Not(HasSubstr("info-entry")));
  EXPECT_THAT(file, HasSubstr("level=warning msg=warn-entry instance_name=n\n"));
  EXPECT_THAT(file, HasSubstr("error-entry"));
  EXPECT_THAT(file, HasSubstr("panic-entry"));
}

TEST(Create, DebugEntriesReachNoFileWithoutTheSwitch) {
  agent::testing::TempDir dir;
  LogSettings settings;
  settings.File = FileSettings{"debug", dir / "agent.log"};
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Debug("dbg-entry");
  log.Info("info-entry");
  ::testing::internal::GetCapturedStderr();
  std::string file = agent::testing::ReadFile(dir / "agent.log");
  EXPECT_THAT(file, Not(HasSubstr("dbg-entry")));
  EXPECT_THAT(file, HasSubstr("info-entry"));
}

TEST(Create, BadFileLevelDisablesOnlyTheFile) {
  agent::testing::TempDir dir;
  LogSettings settings;
  settings.File = FileSettings{"loud", dir / "agent.log"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Error("still-on-stderr");
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("\"loud\" is not a valid level name"));
  EXPECT_THAT(err, HasSubstr("still-on-stderr"));
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log"));
}

}  // namespace
}  // namespace agent::logger
