#pragma once

// The EngineRouter: the current engine router of one project, each engine router
// living on a dedicated worker thread (its pool) for its whole life.
//
//   EngineRouter router;
//   router.Update(configJson, rulesJson, cacheSize);        // blocks while the rules compile
//   Action a = router.MatchAction(request);                  // blocking: update loop, tests
//   Action b = co_await router.AsyncMatchAction(request, asio::use_awaitable);  // I/O threads
//
// Threads. An engine router is not safe for concurrent use, so every engine call on it runs on
// its pool's worker: the router is built there, answers there and is dropped there. Callers hand
// the worker a job and get the reply back; the worker takes every waiting job in one wake-up and
// answers them in arrival order. Any number of threads may call Len, MatchAction and
// AsyncMatchAction at once; Update may run meanwhile (and two Updates at once are safe: each
// retires the pool it replaced, the one that swaps last wins).
//
// Update and retirement. Update builds the new pool without any lock, so the old router keeps
// answering while the new rules compile. It then takes `lock_` exclusively only to swap the pool
// pointer, and afterwards retires the old pool: the old worker answers every job it was already
// handed, drops its router and ends; Update returns when it has ended. Every submission holds
// `lock_` shared from reading the pool pointer until the job is in that pool's queue, so once the
// swap is done no job can reach the old pool any more, and a retiring worker finishes its queue
// before it ends: no request ever reaches a retired worker, and none is lost.
//
// Why the shared lock covers only the hand-over and not the wait for the reply: an asynchronous
// caller suspends until the worker's reply is posted back, and resumes on whichever thread of its
// executor runs the completion. A std::shared_mutex must be released by the thread that took it,
// and holding it across the suspension would also make every new request (on every I/O thread)
// queue behind a pending Update for as long as the slowest in-flight match. With the lock held
// only for the enqueue, no lock is ever held across a suspension or a wait, the exclusive section
// is a pointer swap, and Update, not the callers, waits for the in-flight requests (by joining the
// old worker, which answers them first). Update runs on the blocking executor, never on an I/O
// thread, and the worker's progress depends on no I/O thread, so the wait cannot deadlock.
//
// Routers without rules. Every router built from empty texts with no cache is the same engine
// router, so all of them share one pool (one worker for the whole process, created when the first
// is needed and ended when the last goes): a project without rules - every unconfigured key -
// costs no thread of its own. A shared pool is retired by whichever router drops it last.
//
// Wake-ups. A worker with nothing to do spins briefly and then sleeps; a submission that finds it
// asleep must wake it, which is a system call on the submitting side and a scheduler pass on the
// worker's. A worker whose last batch held a job that asked for it (SetLongSpinWanted, the
// default) spins longer when jobs have come close together, so that a caller sending one job
// at a time finds it awake; module connections that share their I/O thread ask it not to: their
// next jobs come with other connections' rounds, and that spin only took CPU from the threads
// that produce them. Blocking callers (and every thread not marked below) wake it at once. A thread
// that runs an I/O context and is marked as such for the time it runs it (a DeferredWakes object on
// its stack) wakes it once per round of handlers instead: an asynchronous submission there queues
// the job and, if the worker sleeps, owes it a wake, which a function posted once to that thread's
// context rings after the handlers already queued (and the completions they make) have run. The
// worker then answers the whole round in one wake-up, and its answers travel back in one posted
// function per executor. An owed wake is never lost: the posted function rings it when it runs or
// when it is destroyed unrun (the context went away), and the marker rings what is still owed when
// it ends (the context stopped and its thread left run()). A lone request waits only for the end
// of the round it came in, never for a timer. A marked thread must not block waiting for an answer
// to a job it submitted asynchronously in the same round, other than through this class's blocking
// calls (which wake the worker at once, and the worker takes every queued job).
//
// Failure. Starting a worker thread that the system refuses ends the process (as allocation
// failure does). There is no time limit: a request waits as long as its worker needs.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "agent/libmavlen/action.h"
#include "agent/libmavlen/api.h"
#include "agent/libmavlen/impact.h"
#include "agent/libmavlen/request.h"
#include "agent/libmavlen/trace.h"
#include "agent/result.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "mavlen/mavlen.h"

namespace agent::libmavlen {

// One unit of work for a pool's worker. Run is called once, on the worker thread, with the
// pool's engine router (null if the engine returned none, or when the job reached no worker); it
// must deliver the reply, after which the worker no longer touches the job (the caller may free
// it, or Run deletes it).
class PoolJob {
 public:
  virtual ~PoolJob() = default;
  virtual void Run(MAVLEN_Router_Rule* router) noexcept = 0;

  // Whether this job's caller is likely to send its next job soon after the answer, one at a
  // time, so that the worker should stay awake a little longer for it (see "Wake-ups"). True
  // unless set otherwise before the job is submitted.
  void SetLongSpinWanted(bool wanted) { longSpinWanted_ = wanted; }
  bool LongSpinWanted() const { return longSpinWanted_; }

 private:
  friend class RouterPool;
  PoolJob* next_ = nullptr;  // intrusive queue link, owned by the pool while queued
  bool longSpinWanted_ = true;
};

// The answer to an asynchronous job, waiting to run on its caller's executor.
class PoolCompletion {
 public:
  virtual ~PoolCompletion() = default;
  // Hands the result to the caller and frees the completion. Destroying a completion that never
  // ran (its executor shut down) frees what it holds without calling anyone.
  virtual void Complete() noexcept = 0;

 private:
  friend class DeliveryBatch;
  PoolCompletion* next_ = nullptr;
};

// Hands `completion` to `executor`. On a pool's worker it joins the completions of the worker's
// current wake-up: those bound for the same executor travel in one posted function, so a caller
// thread is woken once per batch rather than once per job. Elsewhere it is posted at once.
void Deliver(const boost::asio::any_io_executor& executor, PoolCompletion* completion);

// On a thread marked by DeferredWakes: rings now the wakes its current round owes (the round's end
// then finds nothing owed), for a caller about to wait on this thread for an answer it submitted
// in this round. Elsewhere nothing.
void RingOwedWakes();

// Room reserved by the caller for a typical action JSON, so the worker writes it without
// allocating.
inline constexpr std::size_t kReservedActionJson = 1024;

// A match whose action JSON the worker writes into a buffer that the caller owns and reuses call
// after call, so that a match costs no allocation on either side once the buffer has grown. The
// caller sets `Request` (only read by the worker; it stays the caller's to drop) and submits the
// job with EngineRouter::StartJsonMatch; Answered then runs exactly once, on the worker (or on the
// submitting thread when there is no worker or the request is null), after which the worker no
// longer touches the job.
class JsonMatchJob : public PoolJob {
 public:
  const MAVLEN_Request* Request = nullptr;
  std::string Json;      // the action JSON; empty when HasJson is false
  bool HasJson = false;  // false: null request, no router, or the action cannot be serialised

  void Run(MAVLEN_Router_Rule* router) noexcept final;

 protected:
  virtual void Answered() noexcept = 0;
};

class Doorbell;
class WakeRound;

// Marks the constructing thread, until the object ends, as one that runs the handlers of
// `executor`'s context: asynchronous jobs submitted on it wake a sleeping worker once per round of
// handlers, through a function posted to `executor` (see "Wake-ups" above). The destructor rings
// every wake still owed. One per thread at a time, made and destroyed on that thread (the I/O
// threads make one around their context's run()).
class DeferredWakes {
 public:
  explicit DeferredWakes(boost::asio::any_io_executor executor);
  ~DeferredWakes();
  DeferredWakes(const DeferredWakes&) = delete;
  DeferredWakes& operator=(const DeferredWakes&) = delete;

 private:
  std::shared_ptr<WakeRound> round_;
  WakeRound* previous_;
};

// A worker thread with its engine router. Built by New, which returns once the router is built;
// retired by its destructor, which waits until the worker has answered every queued job and
// dropped the router.
class RouterPool {
 public:
  // Starts the worker, which builds its router from `config` and `rules` (consumed; a null
  // message: no rules; a configuration that does not parse: the default, logged by the engine),
  // and waits until the router is built.
  static std::unique_ptr<RouterPool> NewRouterPool(std::string config, RulesMessage rules,
                                                   std::uint64_t cache);

  // Why the router is not what it was given (the engine's reason), empty when it is. Fixed once
  // New has returned.
  const std::string& BuildError() const { return buildError_; }

  RouterPool(const RouterPool&) = delete;
  RouterPool& operator=(const RouterPool&) = delete;
  ~RouterPool();

  // Queues `job` for the worker. Never blocks on the worker. If the pool is already retiring
  // (which the EngineRouter's lock rules out), the job is answered at once as if there were no
  // router. A sleeping worker is woken at once, or, with `deferWake` on a thread marked by
  // DeferredWakes, at the end of that thread's round of handlers (for jobs nobody blocks on).
  void Submit(PoolJob* job, bool deferWake = false);

  // For tests and benchmarks: the wake-ups of a sleeping worker that submitters have made so far
  // (system calls; a busy worker costs none), and whether the worker is asleep or about to be.
  std::uint64_t Wakes() const;
  bool Asleep() const;

 private:
  RouterPool();
  void Serve(std::string config, MAVLEN_RulesMessage* rules, std::uint64_t cache);

  // Takes every queued job, oldest first.
  PoolJob* TakeAll();

  base::Mutex mu_;                      // only for the build: New waits for ready_
  std::condition_variable cv_;          // signalled once, when ready_ is set
  bool ready_ GUARDED_BY(mu_) = false;  // the router is built
  std::string buildError_;              // written by the worker before ready_, then fixed
  // The hand-off: submitters push onto `head_` without a lock (a stack, newest first); the
  // worker takes the whole stack at once and runs it oldest first. The doorbell's word is 1 while
  // the worker sleeps on it (a futex word); a submitter that finds it set clears it and wakes the
  // worker (or owes that to the end of its round), so a busy worker costs its submitters no
  // system call at all. The doorbell is shared so that a wake owed to a pool that has meanwhile
  // retired rings a doorbell nobody listens to rather than freed memory.
  std::atomic<PoolJob*> head_{nullptr};
  const std::shared_ptr<Doorbell> bell_;
  std::atomic<bool> done_{false};  // retiring: no job may be queued any more
  std::thread thread_;
};

class EngineRouter {
 public:
  // A router without a pool: Len is 0 and MatchAction gives a null Action until Update.
  EngineRouter() = default;
  EngineRouter(const EngineRouter&) = delete;
  EngineRouter& operator=(const EngineRouter&) = delete;
  // Retires the current pool (waits for its in-flight requests).
  ~EngineRouter();

  // Builds a pool for the texts and makes it current, retiring the previous one (see the file
  // comment). Returns when the new router serves and the old worker has ended (unless another
  // router still shares it). Empty texts with cache 0 take the shared pool of routers without
  // rules.
  void Update(std::string_view config, std::string_view rules, std::uint64_t cache);

  // The same with rules already read (ParseRulesMessage; consumed, a null message: no rules).
  // The new router serves in any case; the result says why it is not what it was given (its
  // configuration was not read and the default is in use), with the engine's reason.
  Status Update(std::string_view config, RulesMessage rules, std::uint64_t cache);

  // Number of rules of the current router; 0 without a pool.
  std::uint64_t Len() const;

  // The action for `request`, computed by the worker while this thread waits. A null Action
  // without asking the worker when there is no pool or the request's handle is null. `request`
  // is only read.
  Action MatchAction(const Request& request) const;

  // The action JSON for request JSON `json`: the worker reads the request, matches, serialises
  // the action and drops both; the calling thread only waits. Nothing when the JSON does not
  // parse (logged by the engine), the action cannot be serialised, or there is no pool.
  std::optional<std::string> MatchActionJsonFromBytes(std::string_view json) const;

  // The trace of `request`, computed by the worker while this thread waits. A null Trace without
  // asking the worker when there is no pool or the request's handle is null. `request` is only
  // read. (Qualified names: the member functions hide the types in this class.)
  libmavlen::Trace Trace(const Request& request) const;

  // The impact analysis of `impact` against the current router, computed by the worker while
  // this thread waits (the worker copies its router for the change set). A null ImpactResult
  // without asking the worker when there is no pool or the impact's handle is null.
  libmavlen::ImpactResult Impact(const libmavlen::Impact& impact) const;

  // Asynchronous MatchAction, completing with signature void(Action) on the completion
  // handler's associated executor (the worker posts the completion there; the initiating thread
  // never blocks). `request` must stay alive and untouched until the completion runs (true for
  // `co_await router.AsyncMatchAction(req, asio::use_awaitable)`). The handler's executor is
  // kept busy (outstanding work) until the completion is posted.
  template <typename CompletionToken>
  auto AsyncMatchAction(const Request& request, CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(Action)>(
        [this](auto handler, const MAVLEN_Request* handle) {
          Start(new AsyncJob<decltype(handler), Action>(std::move(handler), handle), handle);
        },
        token, request.Get());
  }

  // AsyncMatchAction, with the action serialised to JSON and dropped by the worker: completes
  // with void(std::optional<std::string>), the action JSON, or nothing when there is no action
  // (null request, no pool) or it cannot be serialised. Every allocation of the engine's action
  // stays on the worker's thread; only the text crosses, in a buffer the caller reserved.
  template <typename CompletionToken>
  auto AsyncMatchActionJson(const Request& request, CompletionToken&& token) const {
    return boost::asio::async_initiate<CompletionToken, void(std::optional<std::string>)>(
        [this](auto handler, const MAVLEN_Request* handle) {
          Start(new AsyncJob<decltype(handler), std::optional<std::string>>(std::move(handler),
                                                                            handle),
                handle);
        },
        token, request.Get());
  }

  // Hands `job` to the current pool's worker; false (job not run) when there is no pool. For the
  // operations built on the pool (matching, traces, impact analyses). `deferWake`: see
  // RouterPool::Submit.
  bool Submit(PoolJob* job, bool deferWake = false) const;

  // For tests and benchmarks: RouterPool::Wakes and Asleep of the current pool (0 and false
  // without one).
  std::uint64_t WorkerWakes() const;
  bool WorkerAsleep() const;

  // Starts `job` (see JsonMatchJob): answered on the worker, or at once without a router when its
  // request is null or there is no pool. Never blocks on the worker.
  void StartJsonMatch(JsonMatchJob& job) const { Start(&job, job.Request); }

 private:
  // Makes `fresh` current and retires the pool it replaces (see the file comment).
  void Install(std::shared_ptr<RouterPool> fresh);

  // Runs `job` on the worker, or at once without a router for a null request or when there is
  // no worker. Nobody blocks on these jobs, so a marked I/O thread defers the wake.
  void Start(PoolJob* job, const MAVLEN_Request* request) const {
    if (request == nullptr || !Submit(job, /*deferWake=*/true)) job->Run(nullptr);
  }

  // The action of `request` as the asynchronous forms deliver it.
  static void Compute(MAVLEN_Router_Rule* router, const MAVLEN_Request* request, Action& out) {
    if (router != nullptr && request != nullptr) {
      out = Action(mavlen_router_match_action(router, request));
    }
  }
  static void Compute(MAVLEN_Router_Rule* router, const MAVLEN_Request* request,
                      std::optional<std::string>& out);

  // An asynchronous match. Built and freed on the caller's side (its completion deletes it), so
  // that the worker's allocator never frees the caller's memory; Run computes the result on the
  // worker and delivers the completion to the handler's executor.
  template <typename Handler, typename Result>
  class AsyncJob final : public PoolJob, public PoolCompletion {
   public:
    AsyncJob(Handler handler, const MAVLEN_Request* request)
        : handler_(std::move(handler)),
          work_(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler_))),
          request_(request) {
      if constexpr (std::is_same_v<Result, std::optional<std::string>>) {
        result_.emplace().reserve(kReservedActionJson);
      }
    }

    void Run(MAVLEN_Router_Rule* router) noexcept override {
      Compute(router, request_, result_);
      // The work guard stays in the job until the completion has run or been destroyed.
      Deliver(work_.get_executor(), this);
    }

    void Complete() noexcept override {
      std::unique_ptr<AsyncJob> self(this);
      Handler handler = std::move(handler_);
      Result result = std::move(result_);
      self.reset();
      std::move(handler)(std::move(result));
    }

   private:
    Handler handler_;
    boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> work_;
    const MAVLEN_Request* request_;
    Result result_{};
  };

  mutable base::SharedMutex lock_;
  std::shared_ptr<RouterPool> pool_ GUARDED_BY(lock_);  // shared to use, exclusive to replace
};

}  // namespace agent::libmavlen
