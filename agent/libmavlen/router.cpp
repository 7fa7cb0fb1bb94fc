#include "agent/libmavlen/router.h"

#include <cstdlib>
#include <system_error>

namespace agent::libmavlen {
namespace {

// A job whose caller waits on this thread for the reply.
template <typename T>
class BlockingJob : public PoolJob {
 public:
  T Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return answered_; });
    return result_;
  }

 protected:
  // Notifying while holding the lock keeps the waiter (who owns this object) from returning, and
  // destroying it, before the worker is done with it.
  void Answer(T result) {
    std::lock_guard lock(mu_);
    result_ = result;
    answered_ = true;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mu_
  T result_{};             // guarded by mu_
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

std::unique_ptr<RouterPool> RouterPool::New(std::string config, std::string rules,
                                            std::uint64_t cache) {
  std::unique_ptr<RouterPool> pool(new RouterPool);
  try {
    pool->thread_ = std::thread(&RouterPool::Serve, pool.get(), std::move(config),
                                std::move(rules), cache);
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
      // Only the one worker waits on cv_ besides New (which is done before any Submit).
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

  for (;;) {
    PoolJob* batch;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return head_ != nullptr || done_; });
      batch = head_;
      head_ = tail_ = nullptr;
      if (batch == nullptr) break;  // retiring with nothing left to answer
    }
    while (batch != nullptr) {
      PoolJob* next = batch->next_;  // Run may free the job
      batch->Run(router);
      batch = next;
    }
  }
  mavlen_router_drop(router);
}

Router::~Router() {
  std::unique_lock lock(lock_);
  pool_.reset();
}

void Router::Update(std::string_view config, std::string_view rules, std::uint64_t cache) {
  std::unique_ptr<RouterPool> fresh = RouterPool::New(std::string(config), std::string(rules), cache);
  {
    std::unique_lock lock(lock_);
    pool_.swap(fresh);
  }
  // `fresh` now holds the previous pool, which no job can reach any more; destroying it waits
  // until its worker has answered what it was handed and dropped its router.
  fresh.reset();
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
