#include "agent/libmavlen/router.h"

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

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
    for (Group& g : groups_) boost::asio::post(g.executor, Run{g.head});
    groups_.clear();
  }

  // Posts one completion on its own.
  static void PostOne(const boost::asio::any_io_executor& executor, PoolCompletion* completion) {
    completion->next_ = nullptr;
    boost::asio::post(executor, Run{completion});
  }

 private:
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
}  // namespace

namespace {

// Busy-waits a little before a thread goes to sleep: a match takes about a microsecond, far less
// than putting a thread to sleep and waking it again, so a short spin usually catches the answer
// (or the next job) without any system call.
constexpr int kSpinRounds = 64;

// Gives the core away on each round: when the other side of the hand-off shares this core (a
// busy machine), a pure busy-wait would only delay it.
inline void CpuRelax() { std::this_thread::yield(); }

// A job whose caller waits on this thread for the reply: it spins briefly, then sleeps.
//
// `state_` goes from kWaiting to kAnswered (worker) or to kSleeping (caller, about to block, under
// the mutex). When the worker's compare-exchange from kWaiting succeeds, that is its last touch
// of the job: the caller returns as soon as it sees kAnswered. Otherwise the caller is asleep (or
// about to be); the worker then sets kAnswered and notifies while holding the mutex, so the
// caller, which can only see kAnswered after taking the mutex back, returns (and destroys the
// job) only once the worker has let go of it - also after a spurious wake-up.
template <typename T>
class BlockingJob : public PoolJob {
 public:
  T Wait() {
    for (int i = 0; i < kSpinRounds; ++i) {
      if (state_.load(std::memory_order_acquire) == kAnswered) return result_;
      CpuRelax();
    }
    std::unique_lock lock(mu_);
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) {
      cv_.wait(lock, [&] { return state_.load(std::memory_order_acquire) == kAnswered; });
    }
    return result_;
  }

 protected:
  void Answer(T result) {
    // Completions the worker produced before this job are on their way before its caller
    // resumes: a caller that saw this answer may rely on them having been posted.
    if (currentBatch != nullptr) currentBatch->Post();
    result_ = result;
    int expected = kWaiting;
    if (state_.compare_exchange_strong(expected, kAnswered, std::memory_order_acq_rel)) return;
    std::lock_guard lock(mu_);
    state_.store(kAnswered, std::memory_order_release);
    cv_.notify_one();
  }

 private:
  static constexpr int kWaiting = 0, kAnswered = 1, kSleeping = 2;
  std::atomic<int> state_{kWaiting};
  T result_{};  // written by the worker before state_ becomes kAnswered
  std::mutex mu_;
  std::condition_variable cv_;
};

class LenJob final : public BlockingJob<std::uint64_t> {
 public:
  void Run(MAVLEN_Router_Rule* router) noexcept override {
    Answer(router != nullptr ? mavlen_router_len(router) : 0);
  }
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

}  // namespace

void Deliver(const boost::asio::any_io_executor& executor, PoolCompletion* completion) {
  if (currentBatch != nullptr) {
    currentBatch->Add(executor, completion);
  } else {
    DeliveryBatch::PostOne(executor, completion);
  }
}

std::unique_ptr<RouterPool> RouterPool::New(std::string config, std::string rules,
                                            std::uint64_t cache) {
  std::unique_ptr<RouterPool> pool(new RouterPool);
  try {
    pool->thread_ =
        std::thread(&RouterPool::Serve, pool.get(), std::move(config), std::move(rules), cache);
  } catch (const std::system_error&) {
    std::abort();  // no thread for the router: as fatal as an allocation failure
  }
  std::unique_lock lock(pool->mu_);
  pool->cv_.wait(lock, [&] { return pool->ready_; });
  return pool;
}

RouterPool::~RouterPool() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void RouterPool::Submit(PoolJob* job) {
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      job->next_ = nullptr;
      if (tail_ != nullptr) {
        tail_->next_ = job;
      } else {
        head_ = job;
      }
      tail_ = job;
      pending_.store(true, std::memory_order_release);
      // Only the one worker waits on cv_ besides New (which is done before any Submit); no
      // system call is made while it is awake.
      cv_.notify_one();
      return;
    }
  }
  job->Run(nullptr);
}

void RouterPool::Serve(std::string config, std::string rules, std::uint64_t cache) {
  // Every engine call on this router happens on this thread, from its creation to its drop.
  MAVLEN_RulesMessage* message = nullptr;
  if (!rules.empty()) message = mavlen_api_create_rules_message_from_json(rules.c_str());
  MAVLEN_Router_Rule* router = mavlen_router_create(config.c_str(), message, cache);
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();

  DeliveryBatch deliveries;
  currentBatch = &deliveries;
  for (;;) {
    // Under load the next job usually arrives within the spin; then the worker never sleeps.
    for (int i = 0; i < kSpinRounds && !pending_.load(std::memory_order_acquire); ++i) CpuRelax();
    PoolJob* batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return head_ != nullptr || done_; });
      batch = head_;
      head_ = tail_ = nullptr;
      pending_.store(false, std::memory_order_relaxed);
      if (batch == nullptr) break;  // retiring with nothing left to answer
    }
    while (batch != nullptr) {
      PoolJob* next = batch->next_;  // Run may free the job
      batch->Run(router);
      batch = next;
    }
    deliveries.Post();
  }
  currentBatch = nullptr;
  mavlen_router_drop(router);
}

Router::~Router() {
  std::unique_lock lock(lock_);
  pool_.reset();
}

void Router::Update(std::string_view config, std::string_view rules, std::uint64_t cache) {
  std::unique_ptr<RouterPool> fresh =
      RouterPool::New(std::string(config), std::string(rules), cache);
  {
    std::unique_lock lock(lock_);
    pool_.swap(fresh);
  }
  // `fresh` now holds the previous pool, which no job can reach any more; destroying it waits
  // until its worker has answered what it was handed and dropped its router.
  fresh.reset();
}

void Router::Compute(MAVLEN_Router_Rule* router, const MAVLEN_Request* request,
                     std::optional<std::string>& out) {
  // `out` holds the caller's reserved buffer; it is emptied of its value only when no JSON comes.
  MAVLEN_Action* action = router != nullptr && request != nullptr
                              ? mavlen_router_match_action(router, request)
                              : nullptr;
  char* json = action != nullptr ? mavlen_action_json_serialize(action) : nullptr;
  if (json != nullptr) {
    out->assign(json);
    std::free(json);
  } else {
    out.reset();
  }
  if (action != nullptr) mavlen_action_drop(action);
}

bool Router::Submit(PoolJob* job) const {
  std::shared_lock lock(lock_);
  if (!pool_) return false;
  pool_->Submit(job);
  return true;
}

std::uint64_t Router::Len() const {
  LenJob job;
  if (!Submit(&job)) return 0;
  return job.Wait();
}

Action Router::MatchAction(const Request& request) const {
  if (request.Null()) return Action();
  MatchJob job(request.Get());
  if (!Submit(&job)) return Action();
  return Action(job.Wait());
}

}  // namespace agent::libmavlen
