/*
 * Tests the logging code from the inside out: level parsing, value quoting and line formatting as
 * plain function calls, then loggers that write to in-memory outputs, and last the loggers that
 * Create builds from settings. Capture and Gate take the place of real outputs; both store the
 * lines they get, and Gate also holds up its writer until the test opens it. A queued logger
 * writes on another thread, so its tests call Flush before they read the stored lines. The Create
 * tests look at captured stderr and at files in a temporary directory instead.
 */
#include "agent/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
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
    // Several logging threads may share one Capture. The tests read the vectors without this lock,
    // so they must first join those threads or flush the queued logger.
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    levels.push_back(level);
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Level> levels;
};

// Both "warn" and "WARNING" give kWarn. The text is not trimmed: the trailing space in "info "
// makes it unknown, and so does an empty text.
TEST(ParseLevel, AcceptsEveryNameInAnyCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  } cases[] = {
      {"panic", Level::kPanic},  {"FATAL", Level::kFatal},  {"Error", Level::kError},
      {"warn", Level::kWarn},    {"WARNING", Level::kWarn}, {"info", Level::kInfo},
      {"dEbUg", Level::kDebug},  {"trace", Level::kTrace},  {"", std::nullopt},
      {"verbose", std::nullopt}, {"info ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLevel(c.text), c.want) << c.text;
}

// A space, bracket, colon, equals sign, quote, backslash, control byte or non-ASCII byte forces
// quotes, while an empty value stays empty instead of turning into a pair of quotes. Inside the
// quotes valid UTF-8 is kept as it is, but a byte that is not part of valid UTF-8 is written as a
// hex escape.
TEST(QuoteValue, QuotesOnlyWhenNeeded) {
  struct Case {
    // A std::string rather than a C string because one case holds a NUL byte: its length of 5 is
    // passed explicitly, since a plain literal would end after "nul".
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
  // The fields are listed as zeta, instance_name, alpha and must come out sorted by name, whatever
  // order the caller used.
  Fields fields{{"zeta", "last"}, {"instance_name", "web 1"}, {"alpha", "1"}};
  std::string line = FormatEntry(now, Level::kWarn, "[proxy] slow backend", fields, false);
  // MatchesRegex has to match the whole line, so nothing may stand before time or after the line
  // feed. The time is the current one, so only its shape is checked, and the zone may be Z or an
  // offset to suit the machine's time zone.
  EXPECT_THAT(line, MatchesRegex("time=\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                 "(Z|[+-][0-9]{2}:[0-9]{2})\" level=warning "
                                 "msg=\"\\[proxy\\] slow backend\" alpha=1 "
                                 "instance_name=\"web 1\" zeta=last\n"));
}

TEST(FormatEntry, EmptyMessageIsLeftOut) {
  std::string line =
      FormatEntry(std::chrono::system_clock::now(), Level::kInfo, "", {{"k", "v"}}, false);
  EXPECT_THAT(line, Not(HasSubstr("msg=")));
  // The level and the first field must be one space apart, so leaving out the message leaves no
  // gap behind.
  EXPECT_THAT(line, HasSubstr(" level=info k=v\n"));
}

TEST(FormatEntry, LevelNames) {
  std::pair<Level, const char*> cases[] = {
      {Level::kPanic, "panic"},  {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarn, "warning"}, {Level::kInfo, "info"},   {Level::kDebug, "debug"},
      {Level::kTrace, "trace"},
  };
  for (auto [level, name] : cases) {
    std::string line = FormatEntry(std::chrono::system_clock::now(), level, "m", {}, false);
    // The space before "level=" and the message after the name pin the whole word: kWarn has to be
    // written as "warning", although ParseLevel also takes "warn".
    EXPECT_THAT(line, HasSubstr(std::string(" level=") + name + " msg=m\n"));
  }
}

TEST(FormatEntry, TerminalLayoutHasAbbreviatedLevelMessageAndFields) {
  std::string line = FormatEntry(std::chrono::system_clock::now(), Level::kError, "boom",
                                 {{"instance_name", "n"}}, true);
  EXPECT_THAT(line, HasSubstr("ERRO"));
  EXPECT_THAT(line, HasSubstr("boom"));
  // The escape sequence \x1b[0m resets the terminal colour. It stands between the name and the
  // equals sign, so any colour on the name ends before the value.
  EXPECT_THAT(line, HasSubstr("instance_name\x1b[0m=n"));
  EXPECT_EQ(line.back(), '\n');
}

TEST(Logger, DropsEntriesBelowThresholdAndAddsFieldsAndPrefix) {
  auto cap = std::make_shared<Capture>();
  Logger root = Logger::Create(Level::kInfo, {cap}, false);
  // Component puts "[client] " in front of the message text. The brackets and the space then make
  // the formatter quote the message, as the expected lines below show.
  Logger log = root.WithField("instance_name", "i1").Component("client");
  log.Debug("hidden");
  log.Trace("hidden");
  log.Info("shown");
  log.WithField("project", "p").Errorf("failed {} times: {}", 3, "timeout");
  // The ln variant joins its arguments with single spaces and formats the number, which gives "a 1
  // b".
  log.Warnln("a", 1, "b");
  // Five entries are logged, but debug and trace lie below the info threshold, which leaves three.
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the end.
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
  Logger log = Logger::Create(Level::kInfo, {cap}, false);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number t is copied because the loop changes it while the threads run. The logger can be
    // taken by reference since it outlives the joins below.
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.WithField("t", std::to_string(t)).Info("entry");
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 200 entries each make 800 lines; a lost or doubled line changes the count, and
  // a line torn at its end fails the match below.
  ASSERT_EQ(cap->lines.size(), 800u);
  for (const auto& l : cap->lines) EXPECT_THAT(l, MatchesRegex(".*msg=entry t=[0-3]\n"));
}

// An output that holds the writer thread inside Write until released, and records which thread
// wrote each line.
class Gate : public Output {
 public:
  // Announces that a writer is inside, then sleeps until Open is called. The wait gives up mu
  // while it sleeps, so WaitEntered and Open can take the lock meanwhile. The open flag is never
  // cleared, so later writes pass straight through.
  void Write(Level, std::string_view line) override {
    std::unique_lock lock(mu);
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    lines.emplace_back(line);
    writers.push_back(std::this_thread::get_id());
  }
  // Returns at once if a write has already begun, because entered stays true. It therefore tells
  // the test about the first write, not about later ones.
  void WaitEntered() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    // One condition variable serves both the blocked writer and WaitEntered, so everyone is woken
    // and checks its own flag.
    changed.notify_all();
  }
  std::mutex mu;
  std::condition_variable changed;
  bool entered = false;
  bool open = false;
  std::vector<std::string> lines;
  std::vector<std::thread::id> writers;
};

// Message texts of `lines`, in order.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    size_t at = l.find("msg=");
    size_t end = l.find(" instance_name=");
    if (end == std::string::npos) end = l.size() - 1;  // no fields: up to the line feed
    // Skips the four characters of "msg=" and stops before the field. For "msg=after
    // instance_name=q\n", at is 0 and end is 9, so 5 characters are taken: "after". Quotes around
    // a message are kept, and a line without "msg=" is returned whole.
    out.push_back(at == std::string::npos ? l : l.substr(at + 4, end - at - 4));
  }
  return out;
}

TEST(QueuedLogger, WritesInOrderOnItsOwnThread) {
  auto cap = std::make_shared<Capture>();
  auto gate = std::make_shared<Gate>();
  // Opened before any entry is logged, so this gate never blocks and serves just to record the
  // writing thread.
  gate->Open();
  // Room for 1024 entries is more than the 500 logged, so none can be dropped even if the writer
  // does not run until the end.
  Logger log = Logger::CreateQueued(Level::kInfo, {cap, gate}, false, 1024, {});
  for (int i = 0; i < 500; ++i) log.Infof("entry-{}", i);
  log.Flush();
  ASSERT_EQ(cap->lines.size(), 500u);
  for (int i = 0; i < 500; ++i) {
    EXPECT_THAT(cap->lines[i], HasSubstr("msg=entry-" + std::to_string(i) + "\n"));
  }
  EXPECT_EQ(log.Dropped(), 0u);
  for (auto id : gate->writers) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(QueuedLogger, FullQueueDropsCountsAndReportsWhenRoomReturns) {
  auto gate = std::make_shared<Gate>();
  // The queue has room for three entries. The name is given both to CreateQueued and to the
  // returned logger, and Messages uses this field to find where a message ends.
  Logger log = Logger::CreateQueued(Level::kInfo, {gate}, false, 3, {{"instance_name", "q"}})
                   .WithField("instance_name", "q");
  log.Info("first");
  // Without this wait "first" might still fill one of the three places, and then "c" would be
  // dropped too, making three losses instead of two.
  gate->WaitEntered();  // the writer holds "first" and waits inside the output
  // The output is blocked, yet none of these calls waits: three are queued, two dropped.
  for (const char* m : {"a", "b", "c", "lost-1", "lost-2"}) log.Info(m);
  EXPECT_EQ(log.Dropped(), 2u);
  gate->Open();
  log.Flush();
  log.Error("after");
  log.Flush();
  EXPECT_THAT(Messages(gate->lines),
              ::testing::ElementsAre("first", "a", "b", "c",
                                     "\"[logger] 2 log entries dropped: the log queue was full\"",
                                     "after"));
  EXPECT_THAT(gate->lines[4], HasSubstr(" level=warning "));
  EXPECT_THAT(gate->lines[4], HasSubstr(" instance_name=q\n"));
  // Writing the report does not reset the total, so Dropped still counts the same two entries.
  EXPECT_EQ(log.Dropped(), 2u);
}

TEST(QueuedLogger, FlushReportsAPendingDropCount) {
  auto gate = std::make_shared<Gate>();
  Logger log = Logger::CreateQueued(Level::kInfo, {gate}, false, 1, {});
  log.Info("first");
  gate->WaitEntered();
  // This fills the single place in the queue, so the next entry is dropped. Nothing is logged
  // after that, so the report has to be out by the time Flush returns.
  log.Info("kept");
  log.Info("lost");
  gate->Open();
  log.Flush();
  EXPECT_THAT(Messages(gate->lines),
              ::testing::ElementsAre("first", "kept",
                                     "\"[logger] 1 log entries dropped: the log queue was full\""));
}

TEST(QueuedLoggerDeathTest, EntriesQueuedBeforeExitAreWritten) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, which
  // suits code that starts a thread of its own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child holds the writer at entry-0, queues 1999 more within the room of 4096, opens the
  // gate and exits at once, so many entries can still be waiting. The last two must reach stderr
  // in order.
  EXPECT_EXIT(
      {
        class Held : public Output {
         public:
          explicit Held(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
          void Write(Level level, std::string_view line) override {
            // Blocks until the gate opens, so nothing reaches stderr before that. The plain write
            // call below has no stdio buffer, so its output does not depend on a buffer being
            // flushed at exit.
            gate_->Write(level, line);
            ::write(STDERR_FILENO, line.data(), line.size());
          }
          std::shared_ptr<Gate> gate_;
        };
        auto gate = std::make_shared<Gate>();
        Logger log =
            Logger::CreateQueued(Level::kInfo, {std::make_shared<Held>(gate)}, false, 4096, {});
        log.Info("entry-0");
        gate->WaitEntered();
        for (int i = 1; i < 2000; ++i) log.Infof("entry-{}", i);
        gate->Open();
        std::exit(0);  // no destructor runs: only the exit handler can write the rest
      },
      ::testing::ExitedWithCode(0), "msg=entry-1998\n.*msg=entry-1999\n");
}

TEST(Create, StderrCarriesInstanceNameAndDebugNeedsTheSwitch) {
  ::testing::internal::CaptureStderr();
  Logger log = Create("web.example", {}, false);
  log.Info("[server] hello");
  log.Debug("[server] quiet");
  // Both entries must be dealt with before the capture ends, or the absence of "quiet" would prove
  // nothing.
  log.Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("msg=\"[server] hello\" instance_name=web.example\n"));
  EXPECT_THAT(err, Not(HasSubstr("quiet")));

  ::testing::internal::CaptureStderr();
  // The switch is now on. The name contains a space, so unlike "web.example" it has to be quoted
  // in the field.
  Logger dbg = Create("needs quoting", {}, true);
  dbg.Debug("[server] loud");
  dbg.Flush();
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err,
              HasSubstr("level=debug msg=\"[server] loud\" instance_name=\"needs quoting\"\n"));
}

TEST(Create, FileAtWarnGetsWarnAndMoreSevereOnly) {
  agent::testing::TempDir dir;
  LogSettings settings;
  // The test does not make the logs directory itself; the file has to appear there all the same.
  settings.File = FileSettings{"warn", dir / "logs/agent.log"};
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Info("info-entry");
  log.Warn("warn-entry");
  log.Error("error-entry");
  // Panic logs and returns here, so the test carries on after it.
  log.Panic("panic-entry");
  log.Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  // The file's warn level leaves stderr alone, where the info entry still shows up.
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
  // The file would accept debug entries, but the logger's own threshold comes first and is info
  // while the switch is off.
  settings.File = FileSettings{"debug", dir / "agent.log"};
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Debug("dbg-entry");
  log.Info("info-entry");
  log.Flush();
  ::testing::internal::GetCapturedStderr();
  std::string file = agent::testing::ReadFile(dir / "agent.log");
  EXPECT_THAT(file, Not(HasSubstr("dbg-entry")));
  EXPECT_THAT(file, HasSubstr("info-entry"));
}

TEST(Create, BadFileLevelIsLoggedAndDisablesOnlyTheFile) {
  agent::testing::TempDir dir;
  LogSettings settings;
  settings.File = FileSettings{"loud", dir / "agent.log"};
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Logger log = Create("n", settings, false);
  log.Error("still-on-stderr");
  log.Flush();
  std::string err = ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  // Stdout is captured as well, to show that the complaint about the level goes to stderr and not
  // there.
  EXPECT_EQ(out, "");
  EXPECT_THAT(err, HasSubstr("level=error msg=\"[logger] the log.file level \\\"loud\\\" is not a "
                             "valid level name"));
  EXPECT_THAT(err, HasSubstr("still-on-stderr"));
  // The bad level is found before the file is opened, so not even an empty file is left.
  EXPECT_FALSE(std::filesystem::exists(dir / "agent.log"));
}

}  // namespace
}  // namespace agent::logger
