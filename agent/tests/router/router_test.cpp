/*
 * Drives a project's router against a real temporary directory and a captured log, so that saved
 * files, log lines and rule matching are checked together. A router built with persistence loads
 * its configuration and rules while it is constructed and saves both on an update, so several
 * tests build one router to fill the directory and a second one to play the restart. Log entries
 * of both pile up in the same capture, and a test that must tell them apart clears it in between.
 * The later tests work in memory and compare the byte, typed, awaitable, trace and impact calls,
 * following the request counter they share.
 */
#include "agent/router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/libmavlen/logger.h"
#include "agent/logger/project_mask.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/libmavlen/rules_fixture.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::router {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using logger::Level;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::ReadFile;
using testing::RedirectRules;
using testing::RequestJson;
using testing::TargetOfJson;
using testing::TempDir;

// GoogleTest builds a new fixture for each test, so no file or log entry carries over. The routers
// are locals of the test bodies and are destroyed before the directory and the log they use.
class ProjectRouterTest : public ::testing::Test {
 protected:
  // The body runs once the members below are constructed, so log_ is ready here. The library's
  // callback gets the same logger that Make() passes to the router, which puts the lines of both
  // in one capture.
  ProjectRouterTest() { libmavlen::InitLogCallback(log_.logger()); }

  static constexpr const char* kProjectKey = "5e3b1f0a-9c2d-4e7f-8a6b-1d2c3b4a5f60";
  // The path is the same for every router of a test, which is how a second one finds the files of
  // the first. Its parent "data" is not created here, so a test can tell whether a router made it.
  std::string Dir() const { return ProjectDataDir(tmp_ / "data", kProjectKey); }
  // The project directory as log lines show it: the key masked.
  std::string Shown() const { return tmp_ / ("data/" + logger::MaskProjectKey(kProjectKey)); }
  // Each call is a fresh start: with persist set, the files already in Dir() are loaded before
  // this returns. A different key makes files saved under the built-in one unreadable.
  std::unique_ptr<ProjectRouter> Make(bool persist, std::uint64_t cache = 100,
                                      std::string key = std::string(kBuiltinPersistKey)) {
    return ProjectRouter::NewRouter(kProjectKey, Dir(), persist, cache, log_.logger(),
                                    std::move(key));
  }

  TempDir tmp_;
  LogCapture log_;
};

TEST_F(ProjectRouterTest, FirstStartWithPersistenceCreatesTheDirectoryAndLogsBothMissingFiles) {
  auto router = Make(true);
  EXPECT_EQ(router->Len(), 0u);
  struct stat st;
  ASSERT_EQ(::stat(Dir().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The order matters for the two checks below: the configuration is looked for first, then the
  // rules.
  auto lines = log_.Lines("[client] Impossible to open the file ");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr(Shown() + "/config.dat to load data from disk."));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(Shown() + "/rules.dat to load data from disk."));
  // Nothing saved yet is what a first start looks like: not an error.
  EXPECT_EQ(log_.Count(Level::kInfo, "[client] Impossible to open the file "), 2);
  EXPECT_EQ(log_.Count(Level::kError, "[client]"), 0);
  // The path contains the key, so lines of all levels are searched for the unmasked form, not just
  // the two above.
  for (const auto& [level, line] : log_.Entries()) {
    EXPECT_EQ(line.find(kProjectKey), std::string::npos) << line;
  }
}

TEST_F(ProjectRouterTest, WithoutPersistenceNoFileOrDirectoryIsTouched) {
  auto router = Make(false);
  // The rules take effect in memory even though nothing is saved.
  router->Update("", RedirectRules(2), false);
  EXPECT_EQ(router->Len(), 2u);
  EXPECT_FALSE(fs::exists(tmp_ / "data"));
  EXPECT_TRUE(log_.Lines("[client]").empty());
}

TEST_F(ProjectRouterTest, UpdateStoresBothTextsEncryptedAndARestartRestoresThem) {
  const std::string config =
      R"({"ignore_header_case":false,"ignore_host_case":true,"ignore_path_and_query_case":true,)"
      R"("ignore_marketing_query_params":true,"marketing_query_params":["utm_source"],)"
      R"("pass_marketing_query_params_to_target":true})";
  // These rules pair a path with a target by number, starting at 0: three rules cover /p0 to /p2
  // and lead to /t0 to /t2.
  const std::string rules = RedirectRules(3);
  {
    // The inner scope destroys this router before the files are read. Its cache of 7 differs from
    // the default of 100, so the log line below proves that the argument got through.
    auto router = Make(true, 7);
    router->Update(config, rules, false);
    EXPECT_EQ(router->Len(), 3u);
    EXPECT_TRUE(log_.Has(Level::kDebug, "[router] updated rules, rules 3, cache 7"));
    EXPECT_EQ(log_.Count(Level::kDebug, "[client] Data successfully saved to the disk."), 2);
  }
  const std::string configBytes = ReadFile(Dir() + "/config.dat");
  const std::string rulesBytes = ReadFile(Dir() + "/rules.dat");
  // Encryption adds a fixed 28 bytes whatever the length of the text, so both files grow by the
  // same amount.
  EXPECT_EQ(configBytes.size(), config.size() + 28);
  EXPECT_EQ(rulesBytes.size(), rules.size() + 28);
  EXPECT_EQ(*Decrypt(kBuiltinPersistKey, configBytes), config);
  EXPECT_EQ(*Decrypt(kBuiltinPersistKey, rulesBytes), rules);

  // The first router logged two successful saves. Without this the check at the end, that the
  // restart saves nothing, would fail.
  log_.Clear();
  auto restarted = Make(true);
  EXPECT_EQ(restarted->Len(), 3u);
  EXPECT_TRUE(log_.Has(Level::kDebug, "[client] Rules are successfully restored from the disk."));
  // The restored configuration ignores path case.
  EXPECT_EQ(TargetOfJson(*restarted->MatchActionFromBytes(RequestJson("/P2"))), "/t2");
  // Restoring does not write the files back (a rewrite would change the nonce).
  EXPECT_EQ(ReadFile(Dir() + "/config.dat"), configBytes);
  EXPECT_EQ(ReadFile(Dir() + "/rules.dat"), rulesBytes);
  EXPECT_TRUE(log_.Lines("Data successfully saved").empty());
}

// The store reports and the router logs: a file that cannot be replaced is an error line with
// the store's text, and the other file is still saved.
TEST_F(ProjectRouterTest, AFailedStoreIsLoggedByTheRouterAndTheOtherFileIsStillSaved) {
  auto router = Make(true);
  // A file cannot be renamed over a directory, so this makes the save of config.dat fail at its
  // last step. The router has to exist first: it creates the parent directory, and its start must
  // still find config.dat missing.
  std::filesystem::create_directory(Dir() + "/config.dat");
  log_.Clear();
  router->Update("", RedirectRules(2), false);
  EXPECT_EQ(router->Len(), 2u);
  EXPECT_TRUE(log_.Has(Level::kError, "[client] Impossible to copy data into " + Shown() +
                                          "/config.dat. Error: rename: "));
  EXPECT_EQ(log_.Count(Level::kDebug, "[client] Data successfully saved to the disk."), 1);
  EXPECT_EQ(*Decrypt(kBuiltinPersistKey, ReadFile(Dir() + "/rules.dat")), RedirectRules(2));
}

TEST_F(ProjectRouterTest, ShortRulesFileRestoresNothing) {
  // This router is a temporary that is gone at the end of the statement, leaving just its files
  // behind.
  Make(true)->Update("", RedirectRules(2), false);
  // The stream is a temporary too: it is flushed and closed at the semicolon, so the next router
  // reads all 11 bytes. config.dat stays intact, which pins the error to the rules.
  std::ofstream(Dir() + "/rules.dat", std::ios::binary | std::ios::trunc) << std::string(11, 'x');
  log_.Clear();
  auto router = Make(true);
  EXPECT_EQ(router->Len(), 0u);
  EXPECT_TRUE(log_.Has(Level::kError, "[client] Impossible to decrypt file " + Shown() +
                                          "/rules.dat to load data from disk. Error: "
                                          "ciphertext too short"));
  EXPECT_TRUE(log_.Lines("restored from the disk").empty());
}

TEST_F(ProjectRouterTest, MissingConfigRestoresTheRulesWithTheDefaultConfiguration) {
  Make(true)->Update("", RedirectRules(2), false);
  // The update above saved a file for the empty configuration as well, so it has to be removed to
  // get the missing case.
  fs::remove(Dir() + "/config.dat");
  auto router = Make(true);
  EXPECT_EQ(router->Len(), 2u);
  EXPECT_TRUE(
      log_.Has(Level::kInfo, "[client] Impossible to open the file " + Shown() + "/config.dat"));
}

TEST_F(ProjectRouterTest, StartRemovesTemporaryFilesOfInterruptedWritesAndRestoresTheRules) {
  Make(true)->Update("", RedirectRules(2), false);
  // Both names begin with the name of a real data file. The cleanup must match the temporary
  // suffix too, or it would delete the saved rules, as the last two checks confirm.
  const std::string leftovers[] = {"rules.dat.tmp-31337-0-0123456789ab",
                                   "config.dat.tmp-31337-1-ba9876543210"};
  for (const std::string& name : leftovers) {
    std::ofstream(Dir() + "/" + name, std::ios::binary) << std::string(4096, 'p');
  }
  log_.Clear();
  auto router = Make(true);
  EXPECT_EQ(router->Len(), 2u);
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(fs::exists(Dir() + "/" + name)) << name;
    EXPECT_TRUE(log_.Has(Level::kInfo, "[client] Removed the temporary file " + Shown() + "/" +
                                           name + " left by an interrupted write."));
  }
  EXPECT_TRUE(fs::exists(Dir() + "/rules.dat"));
  EXPECT_TRUE(fs::exists(Dir() + "/config.dat"));
}

TEST_F(ProjectRouterTest, ServesTheUpdateLoopAsItsRulesTarget) {
  // The test goes through the interface from here on. Its Update also takes the parsed rules and
  // returns a status, and its last argument tells whether the texts came from disk.
  std::shared_ptr<client::RulesTarget> target = Make(true);
  auto parsed = [](const std::string& rules) {
    return libmavlen::ParseRulesMessage(rules).value();
  };
  // from disk: nothing is written
  EXPECT_TRUE(target->Update("", RedirectRules(2), parsed(RedirectRules(2)), true).ok());
  EXPECT_EQ(target->Len(), 2u);
  EXPECT_FALSE(fs::exists(Dir() + "/rules.dat"));
  // The same call with false as its last argument creates the file that the previous one left out.
  EXPECT_TRUE(target->Update("", RedirectRules(3), parsed(RedirectRules(3)), false).ok());
  EXPECT_EQ(target->Len(), 3u);
  EXPECT_TRUE(fs::exists(Dir() + "/rules.dat"));
  // A configuration the engine cannot read: the rules serve with the default one, the result
  // says why, and both texts are saved as given.
  Status st = target->Update("{nope", RedirectRules(1), parsed(RedirectRules(1)), false);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.error().text(), ::testing::HasSubstr("router config: malformed JSON"));
  EXPECT_EQ(target->Len(), 1u);
  // The text is saved unchanged although it was rejected, so the file does not show the default
  // configuration that is actually in use.
  EXPECT_EQ(*Decrypt(kBuiltinPersistKey, ReadFile(Dir() + "/config.dat")), "{nope");
}

TEST_F(ProjectRouterTest, SavedRulesThatDoNotReadAreNotRestoredAndSaySo) {
  // The member has an id but lacks other required keys. The update still saves the text, so the
  // restart decrypts it without trouble and fails at parsing.
  Make(true)->Update("", "{\"hydra:member\":[{\"id\":\"a\"}]}", false);
  log_.Clear();
  auto router = Make(true);
  EXPECT_EQ(router->Len(), 0u);
  EXPECT_TRUE(log_.Has(Level::kError,
                       "[client] The rules saved on the disk cannot be restored: "
                       "not a rules message: hydra:member[0]: missing required key"));
  EXPECT_TRUE(log_.Lines("restored from the disk.").empty());
}

TEST_F(ProjectRouterTest, FilesOfAnotherKeyAreTreatedAsMissing) {
  const std::string otherKey = "0123456789abcdef0123456789ABCDEF";
  Make(true, 100, otherKey)->Update("", RedirectRules(2), false);
  // The start with the wrong key must leave the files as they are, since the next line restores
  // both rules from them with the right key.
  EXPECT_EQ(Make(true)->Len(), 0u);
  EXPECT_EQ(Make(true, 100, otherKey)->Len(), 2u);
}

TEST_F(ProjectRouterTest, MatchActionFromBytesAnswersAndCountsEveryCall) {
  auto router = Make(false);
  EXPECT_EQ(router->Requests.load(), 0);

  // No rules yet: a readable request gets the action that changes nothing, not an empty answer.
  auto empty = router->MatchActionFromBytes(RequestJson("/p1"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, ::testing::StartsWith("{"));
  EXPECT_EQ(TargetOfJson(*empty), "");
  EXPECT_EQ(router->Requests.load(), 1);

  EXPECT_EQ(router->MatchActionFromBytes("{not json"), std::nullopt);
  EXPECT_EQ(router->MatchActionFromBytes(""), std::nullopt);
  // Both unreadable inputs count, the empty one included: 1 + 2 = 3.
  EXPECT_EQ(router->Requests.load(), 3);
  EXPECT_TRUE(log_.Has(Level::kError, "ERROR - cannot deserialize request "));

  router->Update("", RedirectRules(2), false);
  auto hit = router->MatchActionFromBytes(RequestJson("/p1"));
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(TargetOfJson(*hit), "/t1");
  // A request that matches nothing answers like the empty router did.
  EXPECT_EQ(router->MatchActionFromBytes(RequestJson("/elsewhere")), empty);

  libmavlen::Action a =
      router->MatchAction(libmavlen::Request::NewRequestFromJson(RequestJson("/p0")));
  EXPECT_EQ(a.GetStatusCode(0), 301);
  // An empty request handle gives a null action, unlike a readable request without a match, and it
  // is counted all the same: 3 + 2 byte calls + 2 typed calls = 7.
  EXPECT_TRUE(router->MatchAction(libmavlen::Request()).Null());
  EXPECT_EQ(router->Requests.load(), 7);
}

TEST_F(ProjectRouterTest, AsyncFormsAnswerLikeTheBlockingOnesOnTheCallersThread) {
  auto router = Make(false);
  router->Update("", RedirectRules(2), false);
  asio::io_context io;
  std::vector<std::optional<std::string>> answers;
  std::thread::id ioThread;
  bool sameThread = true;
  // The coroutine refers to locals of the test, which is sound because io.run() below returns
  // after the coroutine has finished. It only collects results: the ASSERT macros contain a plain
  // return, which a coroutine does not allow.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        for (std::string body : {RequestJson("/p0"), std::string("{bad"), RequestJson("/zz")}) {
          answers.push_back(co_await router->AsyncMatchActionFromBytes(body, asio::use_awaitable));
          // Once false, the flag stays false, so a single resumption on another thread is enough
          // to fail the check after the run.
          sameThread = sameThread && std::this_thread::get_id() == ioThread;
        }
        libmavlen::Request req = libmavlen::Request::NewRequestFromJson(RequestJson("/p1"));
        libmavlen::Action a = co_await router->AsyncMatchAction(req, asio::use_awaitable);
        answers.push_back(a.Serialize());
      },
      asio::detached);
  io.run();
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(TargetOfJson(answers[0].value_or("")), "/t0");
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_EQ(answers[2], router->MatchActionFromBytes(RequestJson("/zz")));
  EXPECT_EQ(TargetOfJson(answers[3].value_or("")), "/t1");
  EXPECT_TRUE(sameThread);
  // Three byte calls and one typed call were awaited, and the comparison for /zz above made one
  // blocking call: 3 + 1 + 1 = 5.
  EXPECT_EQ(router->Requests.load(), 5);
}

TEST_F(ProjectRouterTest, TraceAndImpactAnswerAndCountEveryCallEvenOnBadJson) {
  auto router = Make(false);
  router->Update("", RedirectRules(2), false);

  auto trace = router->TraceFromBytes(RequestJson("/p1"));
  ASSERT_TRUE(trace.has_value());
  EXPECT_THAT(*trace, ::testing::StartsWith(R"({"match_traces":[)"));
  EXPECT_THAT(*trace, HasSubstr(R"("type":"path_and_query_static","request":"/p1","children":[)"
                                R"({"matched":true,"executed":true,"count":1,"type":"storage",)"));
  EXPECT_THAT(*trace, HasSubstr(R"("rule":{"id":"r1",)"));
  EXPECT_EQ(router->TraceFromBytes("{not json"), std::nullopt);
  EXPECT_EQ(router->Requests.load(), 2);

  // The typed form returns a handle that can be serialised once; a second attempt gives nullopt
  // instead of the same text.
  libmavlen::Trace handle =
      router->Trace(libmavlen::Request::NewRequestFromJson(RequestJson("/p0")));
  EXPECT_THAT(handle.Serialize().value_or(""), HasSubstr(R"("rule":{"id":"r0",)"));
  EXPECT_TRUE(handle.Null());  // serialising consumed it
  EXPECT_EQ(handle.Serialize(), std::nullopt);
  EXPECT_TRUE(router->Trace(libmavlen::Request()).Null());
  EXPECT_EQ(router->Requests.load(), 4);

  const std::string impact =
      R"({"change_set":{"new":[],"update":[],"delete":["r1"]},"examples":[)"
      R"({"url":"http://example.org/p1","must_match":true},{"url":"/p\u0001","must_match":true}]})";
  auto result = router->ImpactFromBytes(impact);
  ASSERT_TRUE(result.has_value());
  EXPECT_THAT(*result, ::testing::StartsWith(R"([{"example":{"url":"http://example.org/p1",)"));
  EXPECT_THAT(*result, ::testing::Not(HasSubstr("\\u0001")));  // the example was skipped
  EXPECT_EQ(router->Requests.load(), 5);

  // A change set without its three lists is refused as a whole, whereas one bad example above was
  // merely skipped.
  EXPECT_EQ(router->ImpactFromBytes(R"({"change_set":{},"examples":[]})"), std::nullopt);
  EXPECT_EQ(router->Requests.load(), 6);
  EXPECT_FALSE(log_.Lines("ERROR - ").empty());

  libmavlen::ImpactResult direct = router->Impact(libmavlen::Impact::NewImpactFromJson(impact));
  // The equal result shows that the first analysis left nothing behind: deleting r1 was tried out,
  // not applied.
  EXPECT_EQ(direct.Serialize(), result);
  EXPECT_TRUE(router->Impact(libmavlen::Impact()).Null());
  // Two trace calls by bytes, two by handle, two impact calls by bytes and two by handle make 8,
  // failures and null handles included.
  EXPECT_EQ(router->Requests.load(), 8);
  // The analysed router still holds both rules.
  EXPECT_EQ(router->Len(), 2u);
}

}  // namespace
}  // namespace agent::router
