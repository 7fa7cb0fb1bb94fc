#include "agent/libmavlen/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "agent/libmavlen/logger.h"
#include "agent/tests/libmavlen/log_capture.h"
#include "agent/tests/libmavlen/rules_fixture.h"

namespace agent::libmavlen {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using testing::RedirectRules;
using testing::RequestJson;
using testing::TargetOfJson;

Request Get(const std::string& path) {
  return Request::NewRequest(path, "example.org", "http", "GET");
}

// The target an action redirects to, read from its JSON; empty when it redirects nowhere.
std::string TargetOf(const Action& action) {
  auto json = action.Serialize();
  if (!json) return "<null action>";
  return testing::TargetOfJson(*json);
}

// Blocks the worker that runs it until Release; lets a test hold a worker busy.
class BlockingJob : public PoolJob {
 public:
  void Run(MAVLEN_Router_Rule*) noexcept override {
    started_.count_down();
    release_.wait();
  }
  void WaitStarted() { started_.wait(); }
  void Release() { release_.count_down(); }

 private:
  std::latch started_{1};
  std::latch release_{1};
};

// Records that a worker ran it.
struct Probe : PoolJob {
  void Run(MAVLEN_Router_Rule*) noexcept override { ran = true; }
  std::atomic<bool> ran{false};
};

TEST(RouterPool, LengthAndMatchesFollowTheCurrentRules) {
  EngineRouter router;
  EXPECT_EQ(router.Len(), 0u);
  EXPECT_TRUE(router.MatchAction(Get("/p1")).Null());  // no pool yet

  router.Update("", "", 0);
  EXPECT_EQ(router.Len(), 0u);
  Action none = router.MatchAction(Get("/p1"));
  ASSERT_FALSE(none.Null());  // a request matching nothing still gets an action
  EXPECT_EQ(none.GetStatusCode(0), 0);

  router.Update("", RedirectRules(3), 100);
  EXPECT_EQ(router.Len(), 3u);
  Action a = router.MatchAction(Get("/p1"));
  EXPECT_EQ(a.GetStatusCode(0), 301);
  EXPECT_EQ(TargetOf(a), "/t1");
  EXPECT_EQ(router.MatchAction(Get("/nothing")).GetStatusCode(0), 0);
}

TEST(RouterPool, BadRulesGiveAnEmptyRouterAndBadConfigTheDefault) {
  testing::LogCapture log;
  InitLogCallback(log.logger());
  EngineRouter router;
  router.Update("", RedirectRules(2), 0);
  router.Update("", "{not json", 0);
  EXPECT_EQ(router.Len(), 0u);
  EXPECT_EQ(log.Count(logger::Level::kError, "ERROR - "), 1);

  router.Update("{also not json", RedirectRules(2), 0);
  EXPECT_EQ(router.Len(), 2u);
  EXPECT_TRUE(log.Has(logger::Level::kError, "ERROR - Unable to deserialize router config: "));
  EXPECT_EQ(router.MatchAction(Get("/p0")).GetStatusCode(0), 301);
}

TEST(RouterPool, NullRequestIsAnsweredWithoutAskingTheWorker) {
  EngineRouter router;
  router.Update("", RedirectRules(1), 0);
  BlockingJob busy;
  ASSERT_TRUE(router.Submit(&busy));
  busy.WaitStarted();
  // The worker is held; a call that reached it could not return.
  Action a = router.MatchAction(Request());
  EXPECT_TRUE(a.Null());
  EXPECT_EQ(a.Serialize(), std::nullopt);
  busy.Release();
}

TEST(RouterPool, RequestStartedBeforeTheSwapIsAnsweredByTheOldRouterBeforeItEnds) {
  EngineRouter router;
  router.Update("", RedirectRules(1, "/old"), 0);

  asio::io_context io;
  BlockingJob busy;
  ASSERT_TRUE(router.Submit(&busy));
  busy.WaitStarted();
  Request req = Get("/p0");
  std::optional<std::string> answer;
  router.AsyncMatchAction(req, asio::bind_executor(io, [&](Action a) { answer = TargetOf(a); }));

  std::atomic<bool> updated{false};
  std::thread updater([&] {
    router.Update("", RedirectRules(2, "/new"), 0);
    updated = true;
  });
  // Probe until one runs: it can only run on the new worker, the old one being held. Probes
  // that landed on the old worker before the swap run after the release.
  std::vector<std::unique_ptr<Probe>> probes;
  for (;;) {
    probes.push_back(std::make_unique<Probe>());
    ASSERT_TRUE(router.Submit(probes.back().get()));
    std::this_thread::yield();
    if (std::any_of(probes.begin(), probes.end(), [](auto& p) { return p->ran.load(); })) break;
  }
  // The new router answers while the old worker is still held.
  EXPECT_EQ(router.Len(), 2u);
  EXPECT_EQ(TargetOf(router.MatchAction(Get("/p0"))), "/new0");
  EXPECT_FALSE(updated.load());  // Update waits for the old worker to answer what it holds
  busy.Release();
  updater.join();
  EXPECT_TRUE(updated.load());

  io.run();
  EXPECT_EQ(answer, "/old0");
}

// Many callers match while rules change under them. Every call must be answered by a live
// router (a request that reached a retired worker would come back null, or never), and a call
// started after an Update returned must see that update's rules or newer ones.
TEST(RouterPool, SwapWhileMatchingNeverLosesARequestAndNeverGoesBackInTime) {
  EngineRouter router;
  router.Update("", RedirectRules(4, "/v0-"), 0);
  constexpr int kUpdates = 25;
  std::atomic<int> completed{0};  // updates that have returned
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::atomic<long> calls{0};

  auto version = [](const std::string& target) {
    // "/v<k>-<i>"
    return std::stoi(target.substr(2, target.find('-') - 2));
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      Request req = Get("/p" + std::to_string(t));
      while (!stop.load()) {
        const int floor = completed.load();
        Action a = router.MatchAction(req);
        const std::string target = TargetOf(a);
        if (a.Null() || target.rfind("/v", 0) != 0 || version(target) < floor) ++failures;
        ++calls;
      }
    });
  }
  for (int k = 1; k <= kUpdates; ++k) {
    router.Update("", RedirectRules(4, "/v" + std::to_string(k) + "-"), 0);
    completed = k;
    EXPECT_EQ(TargetOf(router.MatchAction(Get("/p1"))), "/v" + std::to_string(k) + "-1");
  }
  stop = true;
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(calls.load(), 0);
}

TEST(RouterPool, AsyncMatchCompletesOnTheCallersExecutorThread) {
  EngineRouter router;
  router.Update("", RedirectRules(2), 0);
  asio::io_context io;
  std::thread::id ioThread;
  std::vector<std::pair<std::string, std::thread::id>> seen;

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        ioThread = std::this_thread::get_id();
        for (const char* path : {"/p0", "/p1", "/none"}) {
          Request req = Get(path);
          Action a = co_await router.AsyncMatchAction(req, asio::use_awaitable);
          seen.emplace_back(TargetOf(a), std::this_thread::get_id());
        }
        Request null;
        Action a = co_await router.AsyncMatchAction(null, asio::use_awaitable);
        seen.emplace_back(a.Null() ? "null" : "not null", std::this_thread::get_id());
      },
      asio::detached);
  io.run();  // returns only when every completion has been delivered here

  ASSERT_EQ(seen.size(), 4u);
  const std::vector<std::string> want = {"/t0", "/t1", "", "null"};
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].first, want[i]);
    EXPECT_EQ(seen[i].second, ioThread);
  }
}

TEST(RouterPool, AsyncCompletionThatNeverRunsStillReleasesItsAction) {
  EngineRouter router;
  router.Update("", RedirectRules(1), 0);
  bool ran = false;
  {
    asio::io_context io;
    Request req = Get("/p0");
    router.AsyncMatchAction(req, asio::bind_executor(io, [&](Action) { ran = true; }));
    EXPECT_EQ(router.Len(), 1u);  // answered after the match job, so the completion is posted
  }  // the io_context goes away without running it; the action inside is dropped (ASan checks)
  EXPECT_FALSE(ran);
}

// One wake-up of the worker answers jobs of several callers: each completion must reach its own
// caller's executor, in the order the jobs were handed over, whichever form of the call made it.
TEST(RouterPool, CompletionsOfOneBatchReachTheirOwnExecutorsInOrder) {
  EngineRouter router;
  router.Update("", RedirectRules(8), 0);
  asio::io_context a, b;
  std::vector<std::string> seenA, seenB;
  std::thread::id threadA, threadB;
  bool wrongThread = false;

  BlockingJob busy;
  ASSERT_TRUE(router.Submit(&busy));
  busy.WaitStarted();
  std::vector<Request> requests;
  for (int i = 0; i < 8; ++i) requests.push_back(Get("/p" + std::to_string(i)));
  Request null;
  for (int i = 0; i < 8; ++i) {
    asio::io_context& io = i % 2 == 0 ? a : b;
    auto& seen = i % 2 == 0 ? seenA : seenB;
    auto& thread = i % 2 == 0 ? threadA : threadB;
    auto record = [&, i](std::string text) {
      if (std::this_thread::get_id() != thread) wrongThread = true;
      seen.push_back(std::to_string(i) + ":" + text);
    };
    if (i % 3 == 0) {
      router.AsyncMatchActionJson(
          requests[i], asio::bind_executor(io, [record](std::optional<std::string> json) {
            record(json ? testing::TargetOfJson(*json) : "none");
          }));
    } else {
      router.AsyncMatchAction(requests[i], asio::bind_executor(io, [record](Action action) {
                                record(TargetOf(action));
                              }));
    }
  }
  std::optional<std::string> nullAnswer = "unset";
  router.AsyncMatchActionJson(null, asio::bind_executor(a, [&](std::optional<std::string> json) {
                                nullAnswer = std::move(json);
                              }));
  busy.Release();

  std::thread runA([&] {
    threadA = std::this_thread::get_id();
    a.run();
  });
  std::thread runB([&] {
    threadB = std::this_thread::get_id();
    b.run();
  });
  runA.join();
  runB.join();
  EXPECT_FALSE(wrongThread);
  EXPECT_EQ(seenA, (std::vector<std::string>{"0:/t0", "2:/t2", "4:/t4", "6:/t6"}));
  EXPECT_EQ(seenB, (std::vector<std::string>{"1:/t1", "3:/t3", "5:/t5", "7:/t7"}));
  EXPECT_EQ(nullAnswer, std::nullopt);
}

TEST(RouterPool, BatchedCompletionsThatNeverRunStillReleaseWhatTheyHold) {
  EngineRouter router;
  router.Update("", RedirectRules(2), 0);
  int ran = 0;
  {
    asio::io_context io;
    Request r0 = Get("/p0"), r1 = Get("/p1");
    BlockingJob busy;
    ASSERT_TRUE(router.Submit(&busy));
    busy.WaitStarted();
    router.AsyncMatchAction(r0, asio::bind_executor(io, [&](Action) { ++ran; }));
    router.AsyncMatchActionJson(
        r1, asio::bind_executor(io, [&](std::optional<std::string>) { ++ran; }));
    router.AsyncMatchAction(r1, asio::bind_executor(io, [&](Action) { ++ran; }));
    busy.Release();
    EXPECT_EQ(router.Len(), 2u);  // answered after the batch, so its completions are posted
  }  // the io_context goes away without running them; ASan checks that nothing leaks
  EXPECT_EQ(ran, 0);
}

// Two threads run one context, unmarked or both marked for deferred wakes (a round's end may
// then run on another thread than the one that owed its wake): every call completes.
TEST(RouterPool, AsyncCallsFromManyCoroutinesAllComplete) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "unmarked");
    EngineRouter router;
    router.Update("", RedirectRules(16), 0);
    asio::io_context io;
    std::atomic<int> ok{0};
    for (int i = 0; i < 200; ++i) {
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            Request req = Get("/p" + std::to_string(i % 16));
            Action a = co_await router.AsyncMatchAction(req, asio::use_awaitable);
            if (TargetOf(a) == "/t" + std::to_string(i % 16)) ++ok;
          },
          asio::detached);
    }
    auto run = [&] {
      if (marked) {
        DeferredWakes wakes(io.get_executor());
        io.run();
      } else {
        io.run();
      }
    };
    std::thread second(run);
    run();
    second.join();
    EXPECT_EQ(ok.load(), 200);
  }
}

// The worker sleeps once no job has come for a few microseconds and is woken by the next
// submitter. Callers that arrive in bursts and pauses, from many threads at once, make it fall
// asleep and wake up thousands of times, racing submissions against its last look at the queue:
// a lost wake-up would leave a caller waiting for ever (the test would not end). Jobs pushed
// from one thread are answered in the order they were pushed.
TEST(RouterPool, WorkerThatFallsAsleepIsAlwaysWokenAndKeepsEachCallersOrder) {
  EngineRouter router;
  router.Update("", RedirectRules(16), 0);
  constexpr int kThreads = 6, kCalls = 1500;
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        if ((i + t) % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20 + i % 90));
        const int n = (i * 7 + t) % 16;
        if (TargetOf(router.MatchAction(Get("/p" + std::to_string(n)))) !=
            "/t" + std::to_string(n)) {
          ++wrong;
        }
      }
    });
  }
  // Asynchronous jobs from one thread, with pauses: their completions keep the submission order.
  asio::io_context io;
  std::vector<int> order;
  std::thread async([&] {
    for (int i = 0; i < 300; ++i) {
      if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(30));
      auto req = std::make_shared<Request>(Get("/p" + std::to_string(i % 16)));
      router.AsyncMatchAction(
          *req, asio::bind_executor(io, [&order, req, i](Action) { order.push_back(i); }));
    }
  });
  for (auto& c : callers) c.join();
  async.join();
  io.run();
  EXPECT_EQ(wrong.load(), 0);
  ASSERT_EQ(order.size(), 300u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

// A JSON match whose answer a test can wait for from another thread.
class WaitedJsonMatch final : public JsonMatchJob {
 public:
  explicit WaitedJsonMatch(const libmavlen::Request& request) { Request = request.Get(); }
  // The action's target once answered; "<not answered>" if that takes longer than a test should.
  std::string Target() {
    if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return "<not answered>";
    }
    return HasJson ? TargetOfJson(Json) : "<no json>";
  }

 private:
  void Answered() noexcept override { answered_.set_value(); }
  std::promise<void> answered_;
  std::shared_future<void> done_ = answered_.get_future().share();
};

// Waits until the router's worker has run out of jobs and is asleep (or about to be).
void WaitUntilAsleep(const EngineRouter& router) {
  while (!router.WorkerAsleep()) std::this_thread::yield();
}

// Runs `io` on this thread as the agent's I/O threads do: marked for deferred wakes.
void RunMarked(asio::io_context& io) {
  DeferredWakes wakes(io.get_executor());
  io.run();
}

// On a marked I/O thread a sleeping worker is woken once at the end of the round, however many
// jobs the round's handlers submit, and answers all of them in that wake-up; every job is
// answered even though no one else ever wakes the worker. Unmarked, each submission that finds
// the worker asleep wakes it (the handler waits between submissions until it sleeps again).
TEST(RouterPool, JobsOfOneRoundOnAMarkedThreadNeedOneWake) {
  struct Case {
    const char* name;
    bool marked;
    std::uint64_t wakes;
  };
  for (const Case& c : {Case{"marked", true, 1}, Case{"unmarked", false, 8}}) {
    SCOPED_TRACE(c.name);
    EngineRouter router;
    router.Update("", RedirectRules(8), 0);
    asio::io_context io;
    std::vector<Request> requests;
    for (int i = 0; i < 8; ++i) requests.push_back(Get("/p" + std::to_string(i)));
    std::vector<std::string> answers;
    std::uint64_t before = 0;
    asio::post(io, [&] {
      WaitUntilAsleep(router);
      before = router.WorkerWakes();
      for (int i = 0; i < 8; ++i) {
        router.AsyncMatchAction(requests[i], asio::bind_executor(io, [&answers](Action a) {
                                  answers.push_back(TargetOf(a));
                                }));
        // Unmarked, the worker answers and falls asleep again; marked, it never woke.
        WaitUntilAsleep(router);
      }
    });
    if (c.marked) {
      RunMarked(io);
    } else {
      io.run();
    }
    EXPECT_EQ(router.WorkerWakes() - before, c.wakes);
    ASSERT_EQ(answers.size(), 8u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(answers[i], "/t" + std::to_string(i));
  }
}

// Jobs that callers wait for are never deferred: a blocking call from a marked thread's handler
// wakes the worker at once (and the asynchronous job submitted before it in the same round is
// answered in that wake-up), and a JSON match started on an unmarked thread is answered without
// any round ending.
TEST(RouterPool, BlockingCallsAndUnmarkedThreadsWakeTheWorkerAtOnce) {
  EngineRouter router;
  router.Update("", RedirectRules(3), 0);
  asio::io_context io;
  Request r0 = Get("/p0");
  WaitedJsonMatch early(r0);
  std::string blockingAnswer, earlyAnswer;
  asio::post(io, [&] {
    WaitUntilAsleep(router);
    router.StartJsonMatch(early);
    blockingAnswer = TargetOf(router.MatchAction(Get("/p1")));
    earlyAnswer = early.Target();  // answered by the blocking call's wake-up, before the round ends
  });
  RunMarked(io);
  EXPECT_EQ(blockingAnswer, "/t1");
  EXPECT_EQ(earlyAnswer, "/t0");

  WaitUntilAsleep(router);
  Request r2 = Get("/p2");
  WaitedJsonMatch fromPlainThread(r2);
  const std::uint64_t before = router.WorkerWakes();
  router.StartJsonMatch(fromPlainThread);
  EXPECT_EQ(fromPlainThread.Target(), "/t2");
  EXPECT_EQ(router.WorkerWakes() - before, 1u);
}

// A wake owed at the end of a round is rung even when the round never ends: the context is
// stopped by the handler that submitted (its thread leaves run() with the end of the round still
// queued), or goes away before anyone runs it. Either way the worker answers.
TEST(RouterPool, WakeOwedByAContextThatStopsOrGoesAwayIsStillRung) {
  EngineRouter router;
  router.Update("", RedirectRules(2), 0);
  {
    asio::io_context io;
    Request r0 = Get("/p0");
    WaitedJsonMatch job(r0);
    asio::post(io, [&] {
      WaitUntilAsleep(router);
      router.StartJsonMatch(job);
      io.stop();
    });
    std::thread ioThread([&] { RunMarked(io); });
    ioThread.join();
    EXPECT_EQ(job.Target(), "/t0");
  }
  {
    auto io = std::make_unique<asio::io_context>();
    Request r1 = Get("/p1");
    WaitedJsonMatch job(r1);
    DeferredWakes wakes(io->get_executor());
    WaitUntilAsleep(router);
    router.StartJsonMatch(job);
    io.reset();  // the end of the round is destroyed unrun
    EXPECT_EQ(job.Target(), "/t1");
  }
}

// A marked thread that is about to wait for an answer it submitted in this round rings the owed
// wake itself: the answer then comes while the handler still runs (the round's end could not come
// before it), with one wake, and the round's end finds nothing left to ring. A job submitted after
// the early ring is owed again and rung at the end of the round. Unmarked, ringing does nothing.
TEST(RouterPool, OwedWakeRungEarlyIsRungOnce) {
  EngineRouter router;
  router.Update("", RedirectRules(2), 0);
  asio::io_context io;
  Request r0 = Get("/p0");
  Request r1 = Get("/p1");
  WaitedJsonMatch first(r0);
  WaitedJsonMatch second(r1);
  std::string firstAnswer;
  std::uint64_t wakesInHandler = 0;
  std::uint64_t before = 0;
  asio::post(io, [&] {
    WaitUntilAsleep(router);
    before = router.WorkerWakes();
    router.StartJsonMatch(first);
    RingOwedWakes();
    firstAnswer = first.Target();
    wakesInHandler = router.WorkerWakes() - before;
    WaitUntilAsleep(router);
    router.StartJsonMatch(second);
  });
  RunMarked(io);
  EXPECT_EQ(firstAnswer, "/t0");
  EXPECT_EQ(wakesInHandler, 1u);
  EXPECT_EQ(second.Target(), "/t1");
  EXPECT_EQ(router.WorkerWakes() - before, 2u);

  RingOwedWakes();  // unmarked: nothing owed, nothing rung
  EXPECT_EQ(router.WorkerWakes() - before, 2u);
}

// Runs of 100 jobs that come one at a time, too far apart for the worker's short spin but close
// together (a module waiting for each answer before it sends the next frame), each job asking for
// the worker's long spin or not, until a run's wakes of the worker satisfy `enough` or ten runs
// have been made. Returns the wakes of each run.
constexpr std::uint64_t kCloseJobs = 100;
template <typename Enough>
std::vector<std::uint64_t> WakesOfCloseJobs(EngineRouter& router, bool longSpinWanted,
                                            const Enough& enough) {
  Request request = Get("/p0");
  std::vector<std::uint64_t> wakesPerRun;
  for (int run = 0; run < 10; ++run) {
    WaitUntilAsleep(router);
    const std::uint64_t before = router.WorkerWakes();
    for (std::uint64_t i = 0; i < kCloseJobs; ++i) {
      WaitedJsonMatch job(request);
      job.SetLongSpinWanted(longSpinWanted);
      router.StartJsonMatch(job);
      EXPECT_EQ(job.Target(), "/t0");
      // Longer than the short spin, well within the long one.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    wakesPerRun.push_back(router.WorkerWakes() - before);
    if (enough(wakesPerRun.back())) break;
  }
  return wakesPerRun;
}

// Close jobs that ask for the long spin soon find the worker awake instead of each waking it; once
// they stop, the worker goes to sleep all the same. The long spin gives way to other runnable
// threads and turns off after a gap, so a machine busy with other work can make a run of jobs
// wake it anyway: up to ten runs are tried.
TEST(RouterPool, CloseJobsFindTheWorkerAwakeAndItSleepsWhenTheyStop) {
  EngineRouter router;
  router.Update("", RedirectRules(1), 0);
  const std::vector<std::uint64_t> wakesPerRun =
      WakesOfCloseJobs(router, true, [](std::uint64_t wakes) { return wakes < kCloseJobs / 2; });
  // Without the long spin every job of every run wakes the worker.
  EXPECT_LT(wakesPerRun.back(), kCloseJobs / 2)
      << "wakes per run of " << kCloseJobs << " jobs: " << ::testing::PrintToString(wakesPerRun);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!router.WorkerAsleep() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(router.WorkerAsleep());
}

// Close jobs that ask not to have the long spin (module connections sharing their I/O thread)
// leave the worker to sleep after its short spin, so each finds it asleep and wakes it. A busy
// machine can hold the worker before it sleeps, so that some jobs find it awake: up to ten runs
// are tried.
TEST(RouterPool, CloseJobsThatDoNotWantTheLongSpinEachWakeTheWorker) {
  EngineRouter router;
  router.Update("", RedirectRules(1), 0);
  const std::vector<std::uint64_t> wakesPerRun = WakesOfCloseJobs(
      router, false, [](std::uint64_t wakes) { return wakes > kCloseJobs * 3 / 4; });
  // With the long spin most jobs of every run find the worker awake.
  EXPECT_GT(wakesPerRun.back(), kCloseJobs * 3 / 4)
      << "wakes per run of " << kCloseJobs << " jobs: " << ::testing::PrintToString(wakesPerRun);
}

// Threads of this process.
std::size_t ThreadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)e;
    ++n;
  }
  return n;
}

// Routers without rules share one worker thread, which lives as long as any of them; a router
// with rules has a worker of its own. Every router still answers its own requests.
TEST(RouterPool, RoutersWithoutRulesShareOneWorker) {
  const std::size_t before = ThreadCount();
  {
    std::vector<std::unique_ptr<EngineRouter>> empty(50);
    for (auto& r : empty) {
      r = std::make_unique<EngineRouter>();
      r->Update("", "", 0);
    }
    EXPECT_LE(ThreadCount(), before + 1);
    for (auto& r : empty) {
      EXPECT_EQ(r->Len(), 0u);
      auto json = r->MatchActionJsonFromBytes(RequestJson("/a"));
      ASSERT_TRUE(json.has_value());
      EXPECT_EQ(TargetOfJson(*json), "");
    }
    EngineRouter withRules;
    withRules.Update("", RedirectRules(3), 0);
    EXPECT_LE(ThreadCount(), before + 2);
    EXPECT_EQ(TargetOfJson(*withRules.MatchActionJsonFromBytes(RequestJson("/p1"))), "/t1");
    // Loading rules into a rule-less router leaves the others on the shared worker.
    empty[0]->Update("", RedirectRules(2), 0);
    EXPECT_EQ(empty[0]->Len(), 2u);
    EXPECT_EQ(empty[1]->Len(), 0u);
  }
  EXPECT_EQ(ThreadCount(), before);  // the last holder ended the shared worker
}

}  // namespace
}  // namespace agent::libmavlen
