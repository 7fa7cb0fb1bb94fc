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

 private:
  friend class RouterPool;
  PoolJob* next_ = nullptr;  // intrusive queue link, owned by the pool while queued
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
  // router.
  void Submit(PoolJob* job);

 private:
  RouterPool() = default;
  void Serve(std::string config, MAVLEN_RulesMessage* rules, std::uint64_t cache);

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;                // guarded by mu_: the router is built
  bool done_ = false;                 // guarded by mu_: retiring, no job may be queued any more
  PoolJob* head_ = nullptr;           // guarded by mu_
  PoolJob* tail_ = nullptr;           // guarded by mu_
  std::atomic<bool> pending_{false};  // written under mu_: the queue is not empty
  std::string buildError_;            // written by the worker before ready_, then fixed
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
  // operations built on the pool (matching, traces, impact analyses).
  bool Submit(PoolJob* job) const;

  // Starts `job` (see JsonMatchJob): answered on the worker, or at once without a router when its
  // request is null or there is no pool. Never blocks on the worker.
  void StartJsonMatch(JsonMatchJob& job) const { Start(&job, job.Request); }

 private:
  // Makes `fresh` current and retires the pool it replaces (see the file comment).
  void Install(std::shared_ptr<RouterPool> fresh);

  // Runs `job` on the worker, or at once without a router for a null request or when there is
  // no worker.
  void Start(PoolJob* job, const MAVLEN_Request* request) const {
    if (request == nullptr || !Submit(job)) job->Run(nullptr);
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

  mutable std::shared_mutex lock_;
  std::shared_ptr<RouterPool> pool_;  // guarded by lock_ (shared to use, exclusive to replace)
};

}  // namespace agent::libmavlen
