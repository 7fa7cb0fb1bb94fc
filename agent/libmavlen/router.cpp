#include "agent/libmavlen/router.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "base/cpu_relax.h"

namespace agent::libmavlen {

// The completions produced by one wake-up of a worker, grouped by executor in arrival order.
class DeliveryBatch {
 public:
  void Add(const boost::asio::any_io_executor& executor, PoolCompletion* completion) {
    completion->next_ = nullptr;
    for (Group& g : groups_) {
      if (g.executor == executor) {
        g.tail->next_ = completion;
        g.tail = completion;
        return;
      }
    }
    groups_.push_back(Group{executor, completion, completion});
  }

  // Posts one function per executor, which completes its jobs in order.
  void Post() {
    for (Group& g : groups_) PostList(g.executor, g.head);
    groups_.clear();
  }

  // Posts one completion on its own.
  static void PostOne(const boost::asio::any_io_executor& executor, PoolCompletion* completion) {
    completion->next_ = nullptr;
    PostList(executor, completion);
  }

 private:
  // The jobs' own work guards end when they complete, which may be before post() returns here (an
  // I/O thread can take the function as soon as it is queued); this guard keeps the executor's
  // context alive, and its run() from returning, until post() is done with it.
  static void PostList(const boost::asio::any_io_executor& executor, PoolCompletion* head) {
    auto guard = boost::asio::make_work_guard(executor);
    boost::asio::post(executor, Run{head});
  }

  struct Group {
    boost::asio::any_io_executor executor;
    PoolCompletion* head;
    PoolCompletion* tail;
  };

  // Owns a list of completions: runs them, or frees them if it is destroyed unrun.
  struct Run {
    PoolCompletion* head;
    explicit Run(PoolCompletion* h) : head(h) {}
    Run(Run&& other) noexcept : head(std::exchange(other.head, nullptr)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    Run& operator=(Run&&) = delete;
    ~Run() {
      while (head != nullptr) delete std::exchange(head, head->next_);
    }
    void operator()() {
      while (head != nullptr) std::exchange(head, head->next_)->Complete();
    }
  };

  std::vector<Group> groups_;
};

namespace {
// The batch of the worker running on this thread; null on every other thread.
thread_local DeliveryBatch* currentBatch = nullptr;

// Busy-waits a little before a thread goes to sleep: a match takes a microsecond or two, far
// less than putting a thread to sleep and waking it again (each a system call, and a scheduler
// pass on the other side), so a short spin usually catches the answer (or the next job) without
// any system call. The spin is bounded in time (about 4 us of pause instructions) and never
// yields: on this kind of machine sched_yield is a system call that costs more than the wait it
// replaces (several microseconds once other threads are runnable). The worker's long spin
// (IdleSpin) is the exception: it lasts long enough to be worth giving the core away.
constexpr int kSpinRounds = 96;

using base::CpuRelax;

// The worker's longer spin, for traffic whose jobs come one at a time a little too far apart for
// the short spin (a module that waits for each answer before it sends the next frame): there every
// job found the worker asleep, so each cost a wake-up on both sides, which on this kind of machine
// takes several times as long as the match itself. The worker measures how long it stays idle
// between batches; after two idle times in a row below kLongSpin it spins up to kLongSpin before
// sleeping, so that the next job finds it awake, until an idle time reaches kLongSpin. Traffic
// with longer gaps, an idle worker, and a last batch whose jobs all asked not to have it
// (PoolJob::SetLongSpinWanted), keep the short spin only. The long spin gives the core
// away every few microseconds (sched_yield: an I/O thread waiting for this core runs first), and
// at most kMaxLongSpinners workers of the process spin long at once, so that many busy projects
// never spin on more than one core's worth.
class IdleSpin {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kLongSpin = std::chrono::microseconds(100);

  // Called after every look at the queue: `found` says whether it held jobs.
  void Observe(bool found) {
    if (found) {
      if (idle_) {
        const bool shortGap = Clock::now() - idleSince_ < kLongSpin;
        streak_ = shortGap ? std::min(streak_ + 1, 2) : 0;
        idle_ = false;
      }
    } else if (!idle_) {
      idle_ = true;
      idleSince_ = Clock::now();
    }
  }

  // Called after every batch: whether any of its jobs asked for the long spin.
  void Wanted(bool wanted) { wanted_ = wanted; }

  // When the recent idle times were short, the last batch asked for it and no other worker spins
  // long: spins until `stop()` (work has come) or until kLongSpin has passed since the worker
  // became idle.
  template <typename Stop>
  void Long(const Stop& stop) {
    if (streak_ < 2 || !wanted_) return;
    int spinners = longSpinners.load(std::memory_order_relaxed);
    if (spinners >= kMaxLongSpinners ||
        !longSpinners.compare_exchange_strong(spinners, spinners + 1, std::memory_order_relaxed)) {
      return;
    }
    const Clock::time_point deadline = idleSince_ + kLongSpin;
    for (int i = 1; !stop(); ++i) {
      CpuRelax();
      if (i % 32 == 0 && Clock::now() >= deadline) break;
      if (i % kSpinRounds == 0) sched_yield();
    }
    longSpinners.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  static constexpr int kMaxLongSpinners = 1;
  static inline std::atomic<int> longSpinners{0};
  bool idle_ = false;
  bool wanted_ = true;
  int streak_ = 0;  // consecutive short idle times, up to 2
  Clock::time_point idleSince_;
};

// Sleeps while `*word` holds `expected` (or until any wake-up; callers re-check).
void FutexWait(std::atomic<int>* word, int expected) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr,
            0);
}

// Wakes the thread sleeping on `word`. The kernel only uses the address as a key: waking an
// address whose object has meanwhile ended is harmless (any thread sleeping there on some other
// object takes it as a spurious wake-up and checks again).
void FutexWake(std::atomic<int>* word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

// A worker's sleep word, apart from its pool (see RouterPool::bell_).
class Doorbell {
 public:
  // 1 while the worker sleeps on it or is about to; the worker sets it, whoever wakes clears it.
  std::atomic<int> sleeping{0};
  std::atomic<std::uint64_t> wakes{0};  // system calls made by Ring

  // Wakes the worker if it sleeps. Pairs with the worker's store to `sleeping` before its last
  // look at the queue (both sequentially consistent): a job queued before this call is either
  // seen by the worker or the worker is woken. Of several callers only the one that clears the
  // word makes the system call.
  void Ring() {
    if (sleeping.load(std::memory_order_seq_cst) != 0 &&
        sleeping.exchange(0, std::memory_order_seq_cst) != 0) {
      wakes.fetch_add(1, std::memory_order_relaxed);
      FutexWake(&sleeping);
    }
  }
};

// The wakes owed by one marked thread (DeferredWakes) until the end of its current round, and the
// posted function that rings them. Rounds of a context that several marked threads run may end on
// another thread than the one that owed the wake, hence the lock (uncontended when each context
// has a thread of its own).
class WakeRound : public std::enable_shared_from_this<WakeRound> {
 public:
  explicit WakeRound(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // Owes `bell` a ring at the end of the round; posts the round's end unless it is pending.
  void Owe(const std::shared_ptr<Doorbell>& bell) {
    {
      base::MutexLock lock(mu_);
      for (const auto& b : owed_) {
        if (b.get() == bell.get()) return;
      }
      owed_.push_back(bell);
      if (posted_) return;
      posted_ = true;
    }
    boost::asio::post(executor_, End(shared_from_this()));
  }

  // Rings every owed wake; the next wake owed posts a new end of round.
  void RingAll() {
    base::MutexLock lock(mu_);
    posted_ = false;
    for (const auto& b : owed_) b->Ring();
    owed_.clear();
  }

 private:
  // The end of a round: rings when it runs, or when it is destroyed unrun.
  class End {
   public:
    explicit End(std::shared_ptr<WakeRound> round) : round_(std::move(round)) {}
    End(End&& other) noexcept = default;
    End(const End&) = delete;
    End& operator=(const End&) = delete;
    End& operator=(End&&) = delete;
    ~End() {
      if (round_) round_->RingAll();
    }
    void operator()() { std::exchange(round_, nullptr)->RingAll(); }

   private:
    std::shared_ptr<WakeRound> round_;
  };

  const boost::asio::any_io_executor executor_;
  base::Mutex mu_;
  std::vector<std::shared_ptr<Doorbell>> owed_ GUARDED_BY(mu_);
  bool posted_ GUARDED_BY(mu_) = false;  // an End is queued and has not run yet
};

namespace {

// The round of the marked thread running here; null on every other thread.
thread_local WakeRound* currentRound = nullptr;

// A job whose caller waits on this thread for the reply: it spins briefly, then sleeps.
//
// `state_` goes from kWaiting to kAnswered (worker) or to kSleeping (caller, about to sleep). The
// worker's exchange to kAnswered is its last access to the job's memory; when it replaced
// kSleeping, the worker then wakes the caller through the futex, by address only. The caller
// returns (and may free the job) as soon as it reads kAnswered, whether it was woken by the
// worker, spuriously or never slept. No mutex: a woken caller never waits for the worker to
// release one.
template <typename T>
class BlockingJob : public PoolJob {
 public:
  T Wait() {
    for (int i = 0; i < kSpinRounds; ++i) {
      if (state_.load(std::memory_order_acquire) == kAnswered) return result_;
      CpuRelax();
    }
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      while (state_.load(std::memory_order_acquire) != kAnswered) FutexWait(&state_, kSleeping);
    }
    return result_;
  }

 protected:
  void Answer(T result) {
    // Completions the worker produced before this job are on their way before its caller
    // resumes: a caller that saw this answer may rely on them having been posted.
    if (currentBatch != nullptr) currentBatch->Post();
    result_ = result;
    if (state_.exchange(kAnswered, std::memory_order_acq_rel) == kSleeping) FutexWake(&state_);
  }

 private:
  static constexpr int kWaiting = 0, kAnswered = 1, kSleeping = 2;
  std::atomic<int> state_{kWaiting};
  T result_{};  // written by the worker before state_ becomes kAnswered
};

class LenJob final : public BlockingJob<std::uint64_t> {
 public:
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    Answer(router != nullptr ? mavlen_router_len(router) : 0);
  }
};

// Action JSON is a few hundred bytes unless rules carry many filters.
constexpr std::size_t kFirstJsonCapacity = 1024;

// The action JSON of `request`'s match, written over `out` in `out`'s own storage, which grows
// only when the text does not fit; false, `out` empty, when there is no JSON (no router, no
// request, or the engine could not write it).
bool WriteMatchJson(MAVLEN_Router_Rule* router, const MAVLEN_Request* request, std::string& out) {
  if (router != nullptr && request != nullptr) {
    // Room for a usual action from the start: a text that does not fit costs a second match.
    if (out.capacity() < kFirstJsonCapacity) out.reserve(kFirstJsonCapacity);
    out.resize(out.capacity());
    std::size_t length =
        mavlen_router_match_action_json_into(router, request, out.data(), out.size());
    if (length != 0 && length >= out.size()) {
      out.resize(length + 1);
      length = mavlen_router_match_action_json_into(router, request, out.data(), out.size());
      if (length >= out.size()) length = 0;  // the text changed between the two calls
    }
    if (length != 0) {
      out.resize(length);
      return true;
    }
  }
  out.clear();
  return false;
}

// The action JSON of `request`, written into `out`'s buffer (reserved by the caller, so the worker
// need not allocate it); `out` is emptied when there is no JSON.
void MatchJson(MAVLEN_Router_Rule* router, const MAVLEN_Request* request,
               std::optional<std::string>& out) {
  if (!out) out.emplace();
  if (!WriteMatchJson(router, request, *out)) out.reset();
}

}  // namespace

void JsonMatchJob::Run(MAVLEN_Router_Rule* router) noexcept {
  HasJson = WriteMatchJson(router, Request, Json);
  Answered();
}

namespace {

class MatchBytesJob final : public BlockingJob<bool> {
 public:
  explicit MatchBytesJob(std::string_view json) : text_(json) {
    json_.emplace().reserve(kReservedActionJson);
  }
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    MAVLEN_Request* request = mavlen_request_json_deserialize(text_.c_str());
    MatchJson(router, request, json_);
    if (request != nullptr) mavlen_request_drop(request);
    Answer(true);
  }
  std::optional<std::string> Take() { return std::move(json_); }

 private:
  const std::string text_;  // NUL-terminated copy made by the caller
  std::optional<std::string> json_;
};

class MatchJob final : public BlockingJob<MAVLEN_Action*> {
 public:
  explicit MatchJob(const MAVLEN_Request* request) : request_(request) {}
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    Answer(router != nullptr ? mavlen_router_match_action(router, request_) : nullptr);
  }

 private:
  const MAVLEN_Request* request_;
};

class TraceJob final : public BlockingJob<MAVLEN_RouterTrace*> {
 public:
  explicit TraceJob(const MAVLEN_Request* request) : request_(request) {}
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    Answer(router != nullptr ? mavlen_router_trace(router, request_) : nullptr);
  }

 private:
  const MAVLEN_Request* request_;
};

class ImpactJob final : public BlockingJob<MAVLEN_Vec_ImpactResultItem*> {
 public:
  explicit ImpactJob(const MAVLEN_Impact* impact) : impact_(impact) {}
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    Answer(router != nullptr ? mavlen_router_impact(router, impact_) : nullptr);
  }

 private:
  const MAVLEN_Impact* impact_;
};

// The pool shared by routers without rules, while any holds it. Never destroyed, so that nothing
// of it runs during static destruction (the pool itself ends with its last holder).
std::shared_ptr<RouterPool> SharedEmptyPool() {
  struct Slot {
    base::Mutex mu;
    std::weak_ptr<RouterPool> pool GUARDED_BY(mu);
  };
  static Slot* const slot = new Slot;
  base::MutexLock lock(slot->mu);
  std::shared_ptr<RouterPool> pool = slot->pool.lock();
  if (!pool) {
    pool = RouterPool::NewRouterPool("", RulesMessage(), 0);
    slot->pool = pool;
  }
  return pool;
}

}  // namespace

DeferredWakes::DeferredWakes(boost::asio::any_io_executor executor)
    : round_(std::make_shared<WakeRound>(std::move(executor))), previous_(currentRound) {
  currentRound = round_.get();
}

DeferredWakes::~DeferredWakes() {
  currentRound = previous_;
  round_->RingAll();
}

void RingOwedWakes() {
  if (currentRound != nullptr) currentRound->RingAll();
}

void Deliver(const boost::asio::any_io_executor& executor, PoolCompletion* completion) {
  if (currentBatch != nullptr) {
    currentBatch->Add(executor, completion);
  } else {
    DeliveryBatch::PostOne(executor, completion);
  }
}

std::unique_ptr<RouterPool> RouterPool::NewRouterPool(std::string config, RulesMessage rules,
                                                      std::uint64_t cache) {
  std::unique_ptr<RouterPool> pool(new RouterPool);
  try {
    // The worker takes the message over: from here on only its thread touches the handle.
    pool->thread_ =
        std::thread(&RouterPool::Serve, pool.get(), std::move(config), rules.Release(), cache);
  } catch (const std::system_error&) {
    std::abort();  // no thread for the router: as fatal as an allocation failure
  }
  RouterPool* p = pool.get();
  base::UniqueLock lock(p->mu_);
  p->cv_.wait(lock.native(), [p]() REQUIRES(p->mu_) { return p->ready_; });
  return pool;
}

RouterPool::RouterPool() : bell_(std::make_shared<Doorbell>()) {}

RouterPool::~RouterPool() {
  done_.store(true, std::memory_order_seq_cst);
  bell_->sleeping.store(0, std::memory_order_seq_cst);
  FutexWake(&bell_->sleeping);
  if (thread_.joinable()) thread_.join();
}

std::uint64_t RouterPool::Wakes() const { return bell_->wakes.load(std::memory_order_relaxed); }

bool RouterPool::Asleep() const { return bell_->sleeping.load(std::memory_order_seq_cst) != 0; }

void RouterPool::Submit(PoolJob* job, bool deferWake) {
  if (done_.load(std::memory_order_acquire)) {
    job->Run(nullptr);
    return;
  }
  // Lock-free push onto the stack of waiting jobs (newest first; the worker restores the order).
  PoolJob* top = head_.load(std::memory_order_relaxed);
  do {
    job->next_ = top;
  } while (
      !head_.compare_exchange_weak(top, job, std::memory_order_seq_cst, std::memory_order_relaxed));
  // Either the worker sees this job, or this sees it asleep (see Doorbell::Ring).
  if (bell_->sleeping.load(std::memory_order_seq_cst) != 0) {
    if (deferWake && currentRound != nullptr) {
      currentRound->Owe(bell_);
    } else {
      bell_->Ring();
    }
  }
}

PoolJob* RouterPool::TakeAll() {
  PoolJob* stack = head_.exchange(nullptr, std::memory_order_acquire);
  PoolJob* fifo = nullptr;
  while (stack != nullptr) {
    PoolJob* next = stack->next_;
    stack->next_ = fifo;
    fifo = stack;
    stack = next;
  }
  return fifo;
}

void RouterPool::Serve(std::string config, MAVLEN_RulesMessage* rules, std::uint64_t cache) {
  // Every engine call on this router happens on this thread, from its creation to its drop.
  MAVLEN_Router_Rule* router = mavlen_router_create(config.c_str(), rules, cache);
  {
    base::MutexLock lock(mu_);
    if (!mavlen_router_ok(router)) {
      char* error = mavlen_router_error(router);
      buildError_ = error != nullptr ? error : "the engine gave no reason";
      std::free(error);
    }
    ready_ = true;
  }
  cv_.notify_all();

  DeliveryBatch deliveries;
  currentBatch = &deliveries;
  IdleSpin spin;
  for (;;) {
    PoolJob* batch = TakeAll();
    spin.Observe(batch != nullptr);
    if (batch == nullptr) {
      if (done_.load(std::memory_order_seq_cst)) {
        // Retiring: answer what was handed over before the flag was seen, then end.
        batch = TakeAll();
        if (batch == nullptr) break;
      } else {
        // Under load the next job usually arrives within the spin; then the worker never sleeps.
        for (int i = 0; i < kSpinRounds && head_.load(std::memory_order_relaxed) == nullptr; ++i) {
          CpuRelax();
        }
        spin.Long([this] {
          return head_.load(std::memory_order_relaxed) != nullptr ||
                 done_.load(std::memory_order_relaxed);
        });
        if (head_.load(std::memory_order_relaxed) == nullptr) {
          bell_->sleeping.store(1, std::memory_order_seq_cst);
          if (head_.load(std::memory_order_seq_cst) == nullptr &&
              !done_.load(std::memory_order_seq_cst)) {
            FutexWait(&bell_->sleeping, 1);
          }
          bell_->sleeping.store(0, std::memory_order_relaxed);
        }
        continue;
      }
    }
    bool longSpinWanted = false;
    while (batch != nullptr) {
      PoolJob* next = batch->next_;  // Run may free the job
      longSpinWanted = longSpinWanted || batch->longSpinWanted_;
      batch->Run(router);
      batch = next;
    }
    spin.Wanted(longSpinWanted);
    deliveries.Post();
  }
  currentBatch = nullptr;
  mavlen_router_drop(router);
}

EngineRouter::~EngineRouter() {
  base::WriterLock lock(lock_);
  pool_.reset();
}

void EngineRouter::Update(std::string_view config, std::string_view rules, std::uint64_t cache) {
  // Rules that do not read give a router without rules, as the engine logged.
  RulesMessage message;
  if (!rules.empty()) {
    const std::string text(rules);
    message = RulesMessage(mavlen_api_create_rules_message_from_json(text.c_str()));
  }
  // The engine logged a configuration it could not read; nobody here needs the reason.
  (void)Update(config, std::move(message), cache);
}

Status EngineRouter::Update(std::string_view config, RulesMessage rules, std::uint64_t cache) {
  if (config.empty() && rules.Null() && cache == 0) {
    Install(SharedEmptyPool());
    return Status::Ok();
  }
  std::shared_ptr<RouterPool> fresh(
      RouterPool::NewRouterPool(std::string(config), std::move(rules), cache));
  std::string error = fresh->BuildError();
  Install(std::move(fresh));
  if (!error.empty()) return Error(std::move(error));
  return Status::Ok();
}

void EngineRouter::Install(std::shared_ptr<RouterPool> fresh) {
  {
    base::WriterLock lock(lock_);
    pool_.swap(fresh);
  }
  // `fresh` now holds the previous pool, which no job of this router can reach any more;
  // releasing it waits, when this was its last holder, until its worker has answered what it
  // was handed and dropped its router.
  fresh.reset();
}

void EngineRouter::Compute(MAVLEN_Router_Rule* router, const MAVLEN_Request* request,
                           std::optional<std::string>& out) {
  MatchJson(router, request, out);
}

bool EngineRouter::Submit(PoolJob* job, bool deferWake) const {
  base::ReaderLock lock(lock_);
  if (!pool_) return false;
  pool_->Submit(job, deferWake);
  return true;
}

std::uint64_t EngineRouter::WorkerWakes() const {
  base::ReaderLock lock(lock_);
  return pool_ ? pool_->Wakes() : 0;
}

bool EngineRouter::WorkerAsleep() const {
  base::ReaderLock lock(lock_);
  return pool_ && pool_->Asleep();
}

std::uint64_t EngineRouter::Len() const {
  LenJob job;
  if (!Submit(&job)) return 0;
  return job.Wait();
}

Action EngineRouter::MatchAction(const Request& request) const {
  if (request.Null()) return Action();
  MatchJob job(request.Get());
  if (!Submit(&job)) return Action();
  return Action(job.Wait());
}

libmavlen::Trace EngineRouter::Trace(const Request& request) const {
  if (request.Null()) return libmavlen::Trace();
  TraceJob job(request.Get());
  if (!Submit(&job)) return libmavlen::Trace();
  return libmavlen::Trace(job.Wait());
}

libmavlen::ImpactResult EngineRouter::Impact(const libmavlen::Impact& impact) const {
  if (impact.Null()) return ImpactResult();
  ImpactJob job(impact.Get());
  if (!Submit(&job)) return ImpactResult();
  return ImpactResult(job.Wait());
}

std::optional<std::string> EngineRouter::MatchActionJsonFromBytes(std::string_view json) const {
  MatchBytesJob job(json);
  if (!Submit(&job)) return std::nullopt;
  job.Wait();
  return job.Take();
}

}  // namespace agent::libmavlen
