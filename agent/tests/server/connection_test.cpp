#include "agent/server/connection.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/tests/server/module_socket.h"
#include "agent/tests/support/temp_dir.h"

namespace agent::server {
namespace {

namespace asio = boost::asio;
using testing::Frame;
using testing::ModuleSocket;

// A project agent whose "router" answers on another thread, as the real router pool does:
// `{"for":"<key>","request":<request>}` for any request except the text "not json", which gets no
// bytes. Requests for the project "stall" wait until Release() is called.
class FakeAgent : public CommandAgent {
 public:
  FakeAgent(std::string key, asio::thread_pool& worker, asio::io_context& io)
      : key_(std::move(key)), worker_(worker), gate_(io) {
    gate_.expires_at(asio::steady_timer::time_point::max());
  }

  asio::awaitable<std::string> MatchActionFromBytes(std::string request) override {
    ++matches;
    if (key_ == "stall") co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    // Hop to the worker and back: the answer must be delivered on the caller's executor.
    co_await asio::post(worker_, asio::use_awaitable);
    std::string action;
    if (request != "not json") action = R"({"for":")" + key_ + R"(","request":)" + request + "}";
    co_return action;
  }

  void StartMatch(MatchCall& call, const asio::any_io_executor& executor) override {
    {
      std::lock_guard lock(mu_);
      longSpinWanted_.push_back(call.LongSpinWanted());
    }
    CommandAgent::StartMatch(call, executor);
  }

  void Log(std::string entry) override {
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(entry));
  }

  // Whether each match started so far asked the router's worker for its long spin.
  std::vector<bool> longSpinWanted() {
    std::lock_guard lock(mu_);
    return longSpinWanted_;
  }

  std::vector<std::string> logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  void Release() {
    asio::post(gate_.get_executor(), [this] { gate_.cancel(); });
  }

  std::atomic<int> matches{0};

 private:
  std::string key_;
  asio::thread_pool& worker_;
  asio::steady_timer gate_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::vector<bool> longSpinWanted_;
};

// Agents are found at once once they exist, except those of keys beginning with "build:", whose
// first lookup waits (as building a real agent does) until ReleaseBuilds().
class FakeLookup : public AgentLookup {
 public:
  FakeLookup(asio::thread_pool& worker, asio::io_context& io) : worker_(worker), io_(io) {}

  asio::awaitable<std::shared_ptr<CommandAgent>> GetRunningAgentAsync(std::string key) override {
    if (key.rfind("build:", 0) == 0) {
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!buildsReleased_.load()) {
        tick.expires_after(std::chrono::milliseconds(1));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    co_return Get(key);
  }

  std::shared_ptr<CommandAgent> FindRunningAgent(const std::string& key) override {
    {
      std::lock_guard lock(mu_);
      if (key.rfind("build:", 0) == 0 || !agents_.count(key)) return nullptr;
    }
    return Get(key);
  }

  void ReleaseBuilds() { buildsReleased_ = true; }

  std::shared_ptr<FakeAgent> Get(const std::string& key) {
    std::lock_guard lock(mu_);
    ++lookups_[key];
    auto& agent = agents_[key];
    if (!agent) agent = std::make_shared<FakeAgent>(key, worker_, io_);
    return agent;
  }

  int lookups(const std::string& key) {
    std::lock_guard lock(mu_);
    return lookups_.count(key) ? lookups_[key] : 0;
  }

 private:
  asio::thread_pool& worker_;
  asio::io_context& io_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<FakeAgent>> agents_;
  std::map<std::string, int> lookups_;
  std::atomic<bool> buildsReleased_{false};
};

enum class Transport { kTcp, kUnix };

// Serves HandleClient on a real listening socket with `io_threads` I/O threads.
class ConnectionTest : public ::testing::TestWithParam<Transport> {
 protected:
  void Start(int io_threads = 2) {
    lookup_ = std::make_shared<FakeLookup>(worker_, io_);
    Acceptor acceptor(io_);
    if (GetParam() == Transport::kTcp) {
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
      acceptor = Acceptor(io_, asio::generic::stream_protocol::endpoint(ep));
      asio::generic::stream_protocol::endpoint local = acceptor.local_endpoint();
      const auto* in = reinterpret_cast<const sockaddr_in*>(local.data());
      address_ = "127.0.0.1:" + std::to_string(ntohs(in->sin_port));
    } else {
      address_ = dir_ / "module.sock";
      acceptor = Acceptor(io_, asio::generic::stream_protocol::endpoint(
                                   asio::local::stream_protocol::endpoint(address_)));
    }
    acceptor_ = std::make_unique<Acceptor>(std::move(acceptor));
    asio::co_spawn(io_, AcceptLoop(), asio::detached);
    for (int i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    io_.stop();
    for (auto& t : threads_) t.join();
    worker_.join();
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(
          io_,
          [this, s = std::move(socket)]() mutable -> asio::awaitable<void> {
            Status end = co_await ServeConnection(std::move(s), lookup_);
            std::lock_guard lock(mu_);
            ends_.push_back(end.ok() ? "" : end.error().text());
          },
          asio::detached);
    }
  }

  // Waits until `n` connections have ended and returns their errors.
  std::vector<std::string> Ends(std::size_t n) {
    for (int i = 0; i < 3000; ++i) {
      {
        std::lock_guard lock(mu_);
        if (ends_.size() >= n) return ends_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::lock_guard lock(mu_);
    return ends_;
  }

  testing::TempDir dir_;
  asio::io_context io_;
  asio::thread_pool worker_{1};
  std::unique_ptr<Acceptor> acceptor_;
  std::shared_ptr<FakeLookup> lookup_;
  std::vector<std::thread> threads_;
  std::string address_;
  std::mutex mu_;
  std::vector<std::string> ends_;
};

std::string Answer(const std::string& key, const std::string& request) {
  return R"({"for":")" + key + R"(","request":)" + request + "}";
}

TEST_P(ConnectionTest, PipelinedMatchLogMatchGetTwoAnswersInOrder) {
  Start();
  ModuleSocket s(address_);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.Send(Frame("proj", 0, R"({"n":1})") + Frame("proj", 1, R"({"log":1})") +
                     Frame("proj", 0, R"({"n":2})")));
  EXPECT_EQ(s.ReadAnswer(), Answer("proj", R"({"n":1})"));
  EXPECT_EQ(s.ReadAnswer(), Answer("proj", R"({"n":2})"));
  EXPECT_EQ(lookup_->Get("proj")->logs(), std::vector<std::string>{R"({"log":1})"});

  // The connection stays open for further frames; a clean close ends it at the version byte.
  ASSERT_TRUE(s.Send(Frame("proj", 0, "{}")));
  EXPECT_EQ(s.ReadAnswer(), Answer("proj", "{}"));
  s.CloseWrite();
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(Ends(1), std::vector<std::string>{"read protocol version: EOF"});
}

// Answers of a pipelined burst are held back while the next frame has already arrived, but never
// behind a wait for another project's agent, nor behind the failure that closes the connection.
TEST_P(ConnectionTest, HeldAnswersLeaveBeforeAnAgentBuildAndBeforeAClose) {
  Start();
  lookup_->Get("p");
  ModuleSocket s(address_);
  ASSERT_TRUE(s.Send(Frame("p", 0, "1") + Frame("p", 0, "2") + Frame("build:q", 0, "3")));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "1"));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "2"));
  lookup_->ReleaseBuilds();
  EXPECT_EQ(s.ReadAnswer(), Answer("build:q", "3"));

  ModuleSocket t(address_);
  ASSERT_TRUE(t.Send(Frame("p", 0, "4") + Frame("p", 2, "{}")));
  EXPECT_EQ(t.ReadAnswer(), Answer("p", "4"));
  EXPECT_TRUE(t.ClosedByPeer());
  EXPECT_EQ(Ends(1), std::vector<std::string>{"command not found"});
}

// Frames of one burst share an agent lookup only while their tokens are the same: a burst that
// switches between projects (one token a prefix of another, the empty one) reaches each frame's
// own agent.
TEST_P(ConnectionTest, PipelinedFramesOfSeveralProjectsEachReachTheirOwnAgent) {
  Start();
  const std::vector<std::string> keys = {"p", "p", "pp", "p", "", "", "q", "p"};
  for (const std::string& key : keys) lookup_->Get(key);
  ModuleSocket s(address_);
  std::string burst;
  for (std::size_t i = 0; i < keys.size(); ++i) burst += Frame(keys[i], 0, std::to_string(i));
  burst += Frame("q", 1, "log") + Frame("pp", 0, "last");
  ASSERT_TRUE(s.Send(burst));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(s.ReadAnswer(), Answer(keys[i], std::to_string(i)));
  }
  EXPECT_EQ(s.ReadAnswer(), Answer("pp", "last"));
  EXPECT_EQ(lookup_->Get("q")->logs(), std::vector<std::string>{"log"});
  EXPECT_TRUE(lookup_->Get("p")->logs().empty());
}

TEST_P(ConnectionTest, ManyPipelinedFramesAcrossBufferBoundaries) {
  Start();
  ModuleSocket s(address_);
  std::string batch;
  const int kFrames = 500;
  for (int i = 0; i < kFrames; ++i) batch += Frame("p", 0, std::to_string(i));
  ASSERT_TRUE(s.Send(batch));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(s.ReadAnswer(), Answer("p", std::to_string(i)));
}

TEST_P(ConnectionTest, PayloadsLargerThanTheBuffersTravelIntact) {
  Start();
  ModuleSocket s(address_);
  const std::string big = "\"" + std::string(3 * kBufferSize + 17, 'x') + "\"";
  ASSERT_TRUE(
      s.Send(Frame("p", 0, "1") + Frame("p", 0, big) + Frame("p", 1, big) + Frame("p", 0, "2")));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "1"));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", big));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "2"));
  EXPECT_EQ(lookup_->Get("p")->logs(), std::vector<std::string>{big});
}

TEST_P(ConnectionTest, UnreadableRequestGetsLengthZeroAndTheConnectionGoesOn) {
  Start();
  ModuleSocket s(address_);
  ASSERT_TRUE(s.Send(Frame("p", 0, "not json") + Frame("p", 0, "3")));
  auto head = s.ReadExactly(4);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(*head, std::string(4, '\0'));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "3"));
}

TEST_P(ConnectionTest, TokenIsTheProjectKeyAsSentEvenWhenEmpty) {
  Start();
  ModuleSocket s(address_);
  const std::string odd_key("a/../b\0c", 8);
  ASSERT_TRUE(s.Send(Frame("", 0, "1") + Frame(odd_key, 0, "2") + Frame("", 1, "e")));
  EXPECT_EQ(s.ReadAnswer(), Answer("", "1"));
  EXPECT_EQ(s.ReadAnswer(), Answer(odd_key, "2"));
  s.CloseWrite();
  EXPECT_TRUE(s.ClosedByPeer());
  EXPECT_EQ(lookup_->Get("")->logs(), std::vector<std::string>{"e"});
}

TEST_P(ConnectionTest, VersionBytesDoNotChangeHandling) {
  Start();
  ModuleSocket s(address_);
  ASSERT_TRUE(
      s.Send(Frame("p", 0, "1", std::nullopt, 0, 0) + Frame("p", 0, "2", std::nullopt, 255, 255)));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "1"));
  EXPECT_EQ(s.ReadAnswer(), Answer("p", "2"));
}

// Inputs that end the connection without any answer, and the error each ends with.
struct BadInput {
  const char* name;
  std::string bytes;
  bool close_write;  // the module stops sending (otherwise the agent must close on its own)
  const char* error;
  const char* created_key;   // key whose agent must exist afterwards, or null
  const char* unlogged_key;  // key whose harvester must have received nothing, or null
};

std::vector<BadInput> BadInputs() {
  const std::string huge = Frame("h", 0, "", kMaxPayloadLength + 1).substr(0, 10);
  return {
      {"connect_and_close", "", true, "read protocol version: EOF", nullptr, nullptr},
      {"one_version_byte", std::string(1, '\1'), true, "read protocol version: EOF", nullptr,
       nullptr},
      {"no_token_length", std::string("\1\0", 2), true, "read sizeof token: EOF", nullptr, nullptr},
      {"token_cut_short", std::string("\1\0\5ab", 5), true, "read token: unexpected EOF", nullptr,
       nullptr},
      {"command_type_cut_short", std::string("\1\0\1k\0", 5), true,
       "read command type: unexpected EOF", nullptr, nullptr},
      {"unknown_command_type", Frame("two", 2, "{}"), false, "command not found", "two", nullptr},
      {"match_length_cut_short", Frame("m", 0, "").substr(0, 8), true,
       "read request length for match action command: unexpected EOF", "m", nullptr},
      {"match_payload_cut_short", Frame("m", 0, "", 10) + "{\"a\"", true,
       "read request for match action command: unexpected EOF", "m", nullptr},
      {"match_payload_missing", Frame("m", 0, "", 10), true,
       "read request for match action command: EOF", "m", nullptr},
      {"log_payload_cut_short", Frame("l", 1, "", 10) + "{\"a\"", true,
       "read json for log command: unexpected EOF", "l", "l"},
      {"match_length_over_limit", Frame("h", 0, "", kMaxPayloadLength + 1), false,
       "read request length for match action command: payload of 67108865 bytes exceeds the "
       "limit of 67108864 bytes",
       "h", nullptr},
      {"log_length_max", Frame("h", 1, "", 0xffffffffu), false,
       "read json length for log command: payload of 4294967295 bytes exceeds the limit of "
       "67108864 bytes",
       "h", "h"},
  };
}

TEST_P(ConnectionTest, BadInputClosesWithoutAnswerAndSparesOtherConnections) {
  Start();
  ModuleSocket good(address_);
  ASSERT_TRUE(good.Send(Frame("good", 0, "0")));
  ASSERT_EQ(good.ReadAnswer(), Answer("good", "0"));

  std::size_t ended = 0;
  for (const BadInput& in : BadInputs()) {
    SCOPED_TRACE(in.name);
    ModuleSocket bad(address_);
    ASSERT_TRUE(bad.connected());
    ASSERT_TRUE(bad.Send(in.bytes));
    if (in.close_write) bad.CloseWrite();
    EXPECT_TRUE(bad.ClosedByPeer());
    ++ended;
    EXPECT_EQ(Ends(ended).back(), in.error);
    if (in.created_key) {
      EXPECT_GE(lookup_->lookups(in.created_key), 1);
    }
    if (in.unlogged_key) {
      EXPECT_TRUE(lookup_->Get(in.unlogged_key)->logs().empty());
    }

    // The well-behaved connection is still served, in order, after every bad one.
    ASSERT_TRUE(good.Send(Frame("good", 0, std::to_string(ended))));
    ASSERT_EQ(good.ReadAnswer(), Answer("good", std::to_string(ended)));
  }
}

TEST_P(ConnectionTest, StalledMatchDoesNotHoldTheOnlyIoThread) {
  Start(/*io_threads=*/1);
  ModuleSocket stalled(address_);
  ASSERT_TRUE(stalled.Send(Frame("stall", 0, "1")));
  // Wait until the stalled frame is in the agent, then use another connection.
  auto agent = lookup_->Get("stall");
  for (int i = 0; i < 3000 && agent->matches.load() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(agent->matches.load(), 1);

  ModuleSocket other(address_);
  ASSERT_TRUE(other.Send(Frame("free", 0, "2")));
  EXPECT_EQ(other.ReadAnswer(), Answer("free", "2"));

  agent->Release();
  EXPECT_EQ(stalled.ReadAnswer(), Answer("stall", "1"));
}

// A connection alone on its I/O context asks the router's worker to stay awake for its next frame
// (its module sends that frame once it has this answer); while another connection shares the
// context, neither asks.
TEST_P(ConnectionTest, OnlyAConnectionAloneOnItsContextAsksForTheWorkersLongSpin) {
  Start();
  std::shared_ptr<FakeAgent> agent = lookup_->Get("spin");  // running: every frame starts a match
  ModuleSocket first(address_);
  ASSERT_TRUE(first.Send(Frame("spin", 0, "1")));
  ASSERT_EQ(first.ReadAnswer(), Answer("spin", "1"));
  {
    ModuleSocket second(address_);
    ASSERT_TRUE(second.Send(Frame("spin", 0, "2")));
    ASSERT_EQ(second.ReadAnswer(), Answer("spin", "2"));
    ASSERT_TRUE(first.Send(Frame("spin", 0, "3")));
    ASSERT_EQ(first.ReadAnswer(), Answer("spin", "3"));
  }
  ASSERT_EQ(Ends(1).size(), 1u);  // the second connection has ended
  ASSERT_TRUE(first.Send(Frame("spin", 0, "4")));
  ASSERT_EQ(first.ReadAnswer(), Answer("spin", "4"));
  EXPECT_EQ(agent->longSpinWanted(), (std::vector<bool>{true, false, false, true}));
}

TEST_P(ConnectionTest, ThousandsOfConnectionsAtOnceAreAllServed) {
  Start();
  const int kConnections = 2000;
  std::vector<std::unique_ptr<ModuleSocket>> sockets;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(std::make_unique<ModuleSocket>(address_));
    ASSERT_TRUE(sockets.back()->connected()) << i;
    ASSERT_TRUE(sockets.back()->Send(Frame("k" + std::to_string(i % 7), 0, std::to_string(i))));
  }
  for (int i = 0; i < kConnections; ++i) {
    ASSERT_EQ(sockets[i]->ReadAnswer(), Answer("k" + std::to_string(i % 7), std::to_string(i)));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionTest,
                         ::testing::Values(Transport::kTcp, Transport::kUnix),
                         [](const auto& info) {
                           return info.param == Transport::kTcp ? "Tcp" : "Unix";
                         });

}  // namespace
}  // namespace agent::server
