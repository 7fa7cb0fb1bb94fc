/*
 * Runs a real module server on a Unix socket and checks it from both sides: through frames sent by
 * blocking clients and through direct calls on the server. The fixture builds log capture,
 * settings, server and I/O threads in that order and takes them down again after each test. Frames
 * pass from the socket to the agent of their key, which the fixture's factory builds on first use
 * and counts. Tests then compare the answers, that count, the agent list and the captured log
 * lines.
 */
#include "agent/server/server.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/client/client.h"
#include "agent/client/harvester.h"
#include "agent/client/http_transport.h"
#include "agent/router/router.h"
#include "agent/tests/server/module_socket.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::server {
namespace {

namespace asio = boost::asio;
using testing::Frame;
using ::testing::HasSubstr;
using testing::ModuleSocket;
using ::testing::Not;

// Log sink shared by the threads that write lines and the test that polls for them, so both sides
// take the mutex.
class CaptureOutput : public logger::Output {
 public:
  void Write(logger::Level, std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    // Returns a copy, so callers can walk the lines while other threads go on logging.
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines whose message contains `text`, in order.
  std::vector<std::string> Matching(const std::string& text) {
    std::vector<std::string> out;
    // Lines() takes the mutex itself. Holding it here as well would deadlock, since std::mutex is
    // not recursive.
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A request the engine reads: /old with host example.org.
const std::string kRequest =
    R"({"path_and_query":{"path_and_query":"/old","path_and_query_matching":null,)"
    R"("skipped_query_params":null,"original":"/old"},"path_and_query_v2":"/old",)"
    R"("host":"example.org","scheme":"https","method":"GET","headers":[]})";

// A module server on a Unix socket with real agents (router, update loop, harvester) whose
// management API is unreachable, and a factory that counts the agents it builds.
class ServerTest : public ::testing::Test {
 protected:
  // The limit of 1000 is far above the few keys a test here uses, so it never takes effect;
  // LimitedServerTest passes 2 instead.
  void SetUp() override { Start(1000); }

  void Start(std::uint64_t maxUnconfigured) {
    capture_ = std::make_shared<CaptureOutput>();
    log_ = logger::Logger::Create(logger::Level::kDebug, {capture_}, false);
    path_ = dir_ / "agent.sock";
    Acceptor acceptor(io_, asio::generic::stream_protocol::endpoint(
                               asio::local::stream_protocol::endpoint(path_)));
    settings_.ApiHost = "http://127.0.0.1:1";
    settings_.UserAgent = "mavlen-agent/test";
    settings_.Logger = log_;
    settings_.DataDirectory = dir_ / "data";
    settings_.Persist = false;
    settings_.Cache = 0;
    settings_.InstanceName = "test";
    settings_.PersistKey = std::string(32, 'k');
    settings_.Background = background_.get_executor();
    settings_.MaxUnconfiguredProjects = maxUnconfigured;
    settings_.Transport = transport_;
    // The factory reads settings_ through `this` at each call, so the fixture must outlive the
    // server and the settings must be complete before the first key is asked for.
    server_ = Server::Create(log_, std::move(acceptor), settings_, [this](const std::string& key) {
      ++built_;
      // Widen the window in which other callers ask for the same key.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return NewAgent(key, settings_);
    });
    server_->Start();
    // io_context::run() returns at once when there is no work, so the threads start only after the
    // server has been started. With two of them, frames from different connections can be handled
    // at the same time.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (!closed_) server_->Close();
    // As at the agent's shutdown: transfers end before the pools that await them go away.
    transport_->Shutdown();
    // stop() makes run() return even with operations pending, so the joins end. Only then is the
    // background pool stopped, when no I/O thread can hand it more work.
    io_.stop();
    for (auto& t : threads_) t.join();
    background_.stop();
    background_.join();
  }

  // Declared first and therefore destroyed last, after the members that use its socket path and
  // data directory.
  testing::TempDir dir_;
  std::shared_ptr<CaptureOutput> capture_;
  logger::Logger log_;
  std::string path_;
  std::shared_ptr<client::HttpTransport> transport_ = client::HttpTransport::Create();
  asio::thread_pool background_{2};  // outlives io_, whose suspended connections hold agents
  asio::io_context io_;
  AgentSettings settings_;
  std::shared_ptr<Server> server_;
  std::vector<std::thread> threads_;
  std::atomic<int> built_{0};
  // Set by tests that call Close themselves, so that TearDown does not call it a second time.
  bool closed_ = false;
};

TEST_F(ServerTest, ConcurrentFirstUseOverTheSocketCreatesOneAgent) {
  const int kConnections = 16;
  std::vector<std::unique_ptr<ModuleSocket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<ModuleSocket>(path_));
    ASSERT_TRUE(sockets.back()->connected());
  }
  // Every request is sent before any answer is read. Reading in between would let the first
  // request finish building the agent, and the others would no longer compete for it.
  for (auto& s : sockets) ASSERT_TRUE(s->Send(Frame("fresh", 0, kRequest)));
  for (auto& s : sockets) {
    auto answer = s->ReadAnswer();
    ASSERT_TRUE(answer.has_value());
    // No rules yet: an action that changes nothing, not an empty answer.
    EXPECT_THAT(*answer, HasSubstr(R"("status_code_update":null)"));
  }
  EXPECT_EQ(built_.load(), 1);
  auto agents = server_->AgentList();
  ASSERT_EQ(agents.size(), 1u);
  EXPECT_EQ(agents.at("fresh")->Id, "fresh");
  // All 16 requests must be counted on the one agent, which shows that those arriving during its
  // construction were routed to it too.
  EXPECT_EQ(agents.at("fresh")->MainRouter->Requests.load(), kConnections);
  EXPECT_TRUE(agents.at("fresh")->AgentClient->IsRunning());
  EXPECT_TRUE(agents.at("fresh")->Harvester->IsRunning());
}

TEST_F(ServerTest, ConcurrentGetOrCreateFromThreadsCreatesOneAgent) {
  std::vector<std::thread> callers;
  std::vector<std::shared_ptr<Agent>> got(8);
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop goes on changing it. Each thread writes only its
    // own slot of the presized vector, so no lock is needed before the joins.
    callers.emplace_back([&, i] { got[i] = server_->GetOrCreateAgent("k"); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(built_.load(), 1);
  for (auto& a : got) EXPECT_EQ(a, got[0]);
  // Other keys get agents of their own.
  EXPECT_NE(server_->GetOrCreateAgent("other"), got[0]);
  EXPECT_EQ(built_.load(), 2);
}

TEST_F(ServerTest, FramesReachTheRealRouterAndHarvester) {
  auto agent = server_->GetOrCreateAgent("p");
  agent->Harvester->SetLogging(true, true);
  ModuleSocket s(path_);
  const std::string entry = R"({"ruleIds":[],"url":"/old"})";
  // Three frames go out in one write, so the server has to split them by their lengths. The log
  // entry in the middle gets no answer: the client reads the first frame's zero length and then
  // directly the third frame's action.
  ASSERT_TRUE(s.Send(Frame("p", 0, "not json") + Frame("p", 1, entry) + Frame("p", 0, kRequest)));
  auto head = s.ReadExactly(4);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string(4, '\0'));  // unreadable request: length 0
  auto answer = s.ReadAnswer();
  ASSERT_TRUE(answer.has_value());
  EXPECT_THAT(*answer, HasSubstr(R"("rule_ids":[])"));
  // Needs no waiting: the third frame's answer has been read, so the entry before it on the same
  // connection was already handled. Len() is in bytes, here the 27 of the entry.
  EXPECT_EQ(agent->Harvester->Len(), entry.size());
  EXPECT_EQ(agent->MainRouter->Requests.load(), 2);  // the unreadable request counts too
}

TEST_F(ServerTest, UnknownCommandClosesAfterTheAgentIsCreated) {
  ModuleSocket s(path_);
  // Type 2 is neither the request (0) nor the log entry (1) used elsewhere. ClosedByPeer also
  // fails if a byte arrives first, so no answer may precede the close.
  ASSERT_TRUE(s.Send(Frame("two", 2, kRequest)));
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(server_->AgentList().count("two"), 1u);
}

TEST_F(ServerTest, StoppedUpdateLoopIsRestartedByTheNextFrame) {
  auto agent = server_->GetOrCreateAgent("p");
  agent->AgentClient->Stop();
  ASSERT_FALSE(agent->AgentClient->IsRunning());
  ModuleSocket s(path_);
  ASSERT_TRUE(s.Send(Frame("p", 0, kRequest)));
  ASSERT_TRUE(s.ReadAnswer().has_value());
  EXPECT_TRUE(agent->AgentClient->IsRunning());
  // The same object must come back: the loop is restarted in place, not replaced by a new agent.
  EXPECT_EQ(server_->GetRunningAgent("p"), agent);
}

TEST_F(ServerTest, AddAgentReplacesAndSetDefaultAgentRecords) {
  auto first = server_->GetOrCreateAgent("a");
  auto replacement = NewAgent("a", settings_);
  server_->AddAgent("a", replacement);
  EXPECT_EQ(server_->GetOrCreateAgent("a"), replacement);
  server_->SetDefaultAgent("d");
  EXPECT_EQ(server_->DefaultAgent(), server_->GetOrCreateAgent("d"));
  // The first agent is no longer found under its key, so the test, which still holds it, stops it.
  first->Stop();
}

TEST_F(ServerTest, ListenAndCloseLogTheirLinesAndStopEveryAgent) {
  // The line may be logged by an I/O thread after SetUp returns, so poll for up to about a second
  // (200 times 5 ms).
  for (int i = 0; i < 200 && capture_->Matching("listening on").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_THAT(capture_->Matching("[server] Agent started and listening on"),
              ::testing::ElementsAre(HasSubstr(path_ + ".")));

  auto a = server_->GetOrCreateAgent("a");
  auto b = server_->GetOrCreateAgent("b");
  server_->Close();
  closed_ = true;
  EXPECT_FALSE(a->AgentClient->IsRunning());
  EXPECT_FALSE(a->Harvester->IsRunning());
  EXPECT_FALSE(b->AgentClient->IsRunning());
  EXPECT_FALSE(b->Harvester->IsRunning());
  EXPECT_TRUE(server_->AgentList().empty());

  for (int i = 0; i < 200 && capture_->Matching("accept error:").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto lines = capture_->Lines();
  // Keeps just the two kinds of shutdown line in log order, so the checks below cover their
  // sequence and catch a repeated one.
  std::vector<std::string> tail;
  for (auto& l : lines) {
    if (l.find("[server] Stopping agent server") != std::string::npos ||
        l.find("[server] accept error:") != std::string::npos) {
      tail.push_back(l);
    }
  }
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_THAT(tail[0], HasSubstr("[server] Stopping agent server"));
  EXPECT_THAT(tail[1], HasSubstr("[server] accept error:"));
  // The accept cancelled by Close is the orderly end of the loop, not an error.
  EXPECT_THAT(tail[1], HasSubstr("level=info "));
  EXPECT_FALSE(ModuleSocket(path_).connected());
}

// Keys named only by frames get agents up to the limit; later new keys get the action of a
// project without rules from a stand-in (their log entries are dropped), with one warning, and
// configured keys are not counted.
class LimitedServerTest : public ServerTest {
 protected:
  void SetUp() override { Start(2); }
};

TEST_F(LimitedServerTest, KeysPastTheLimitGetTheEmptyActionAndOneWarning) {
  // Created by a direct call, not by a frame, so it takes none of the two places; "a" and "b" fill
  // those.
  server_->GetOrCreateAgent("configured");
  ModuleSocket s(path_);
  // "c" and "d" are past the limit. The repeated "a" still reaches its own agent, and the repeated
  // "c" must not warn again.
  for (const char* key : {"a", "b", "c", "d", "a", "c"}) {
    ASSERT_TRUE(s.Send(Frame(key, 0, kRequest)));
    auto answer = s.ReadAnswer();
    ASSERT_TRUE(answer.has_value()) << key;
    EXPECT_THAT(*answer, HasSubstr(R"("status_code_update":null)"));
  }
  // The dropped entry for "e" gets no answer. The zero length for "a" shows that the connection
  // survived it and stayed in step.
  ASSERT_TRUE(s.Send(Frame("e", 1, R"({"url":"/x"})") + Frame("a", 0, "not json")));
  auto head = s.ReadExactly(4);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string(4, '\0'));
  // "configured", "a" and "b": keys past the limit never reach the factory.
  EXPECT_EQ(built_.load(), 3);
  auto agents = server_->AgentList();
  EXPECT_EQ(agents.size(), 3u);
  EXPECT_EQ(agents.count("c"), 0u);
  EXPECT_EQ(server_->UnconfiguredAgents(), 2u);
  auto warnings = capture_->Matching("max_unconfigured_projects");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("level=warning"));
  EXPECT_THAT(warnings[0], Not(HasSubstr("\"c\"")));
}

// Once Close has begun no agent is created: open connections are shut down, new keys get none,
// and an agent found before cannot be started again.
TEST_F(ServerTest, CloseCreatesNoAgentAndEndsConnections) {
  auto a = server_->GetOrCreateAgent("a");
  ModuleSocket open(path_);
  // A completed exchange proves that the connection was accepted and served before Close, so its
  // end below is the work of Close.
  ASSERT_TRUE(open.Send(Frame("a", 0, kRequest)));
  ASSERT_TRUE(open.ReadAnswer().has_value());
  server_->Close();
  closed_ = true;
  EXPECT_TRUE(open.ClosedByPeer());
  EXPECT_EQ(server_->GetOrCreateAgent("late"), nullptr);
  EXPECT_EQ(server_->GetRunningAgent("late"), nullptr);
  EXPECT_EQ(built_.load(), 1);
  EXPECT_TRUE(server_->AgentList().empty());
  a->RestartIfStopped();
  EXPECT_FALSE(a->AgentClient->IsRunning());
}

}  // namespace
}  // namespace agent::server
