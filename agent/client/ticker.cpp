/*
 * Calls a function periodically through a chain of single waits: a wait that completes runs the
 * callback and then arms the next one. The public methods and the wait handler share their state
 * under one mutex, and a generation number ties a wait to the Start or Reset that began its chain.
 * The callback runs with the mutex released, so it may itself call Stop or Reset.
 */
#include "agent/client/ticker.h"

#include "agent/logger/task_end.h"

namespace agent::client {

std::shared_ptr<Ticker> Ticker::Create(boost::asio::any_io_executor executor,
                                       std::chrono::nanoseconds period,
                                       std::function<void()> onTick, logger::Logger log) {
  return std::shared_ptr<Ticker>(
      new Ticker(std::move(executor), period, std::move(onTick), std::move(log)));
}

Ticker::Ticker(boost::asio::any_io_executor executor, std::chrono::nanoseconds period,
               std::function<void()> onTick, logger::Logger log)
    : onTick_(std::move(onTick)),
      log_(std::move(log)),
      timer_(std::move(executor)),
      period_(period) {}

void Ticker::Start() {
  base::MutexLock lock(mu_);
  if (running_) return;
  running_ = true;
  ++generation_;
  ArmLocked(std::chrono::steady_clock::now() + period_);
}

void Ticker::Stop() {
  base::MutexLock lock(mu_);
  running_ = false;
  ++generation_;
  timer_.cancel();
}

bool Ticker::Reset(std::chrono::nanoseconds period) {
  base::MutexLock lock(mu_);
  period_ = period;
  if (!running_) return false;
  ++generation_;
  timer_.cancel();
  ArmLocked(std::chrono::steady_clock::now() + period_);
  return true;
}

bool Ticker::Running() const {
  base::MutexLock lock(mu_);
  return running_;
}

void Ticker::ArmLocked(std::chrono::steady_clock::time_point at) {
  timer_.expires_at(at);
  std::weak_ptr<Ticker> weak = weak_from_this();
  uint64_t generation = generation_;
  timer_.async_wait([weak, generation](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled by Stop or Reset
    if (auto self = weak.lock()) self->OnWait(generation);
  });
}

void Ticker::OnWait(uint64_t generation) {
  auto next = [this]() REQUIRES(mu_) {
    auto at = timer_.expiry() + period_;
    auto now = std::chrono::steady_clock::now();
    if (at <= now) {
      // Drop the ticks that could not be delivered.
      auto missed = (now - at) / period_ + 1;
      // With a period of 5 s, an expiry at 10 and now at 22, `at` is 15 and two ticks are missed,
      // so the next one is at 25.
      at += missed * period_;
    }
    return at;
  };
  {
    base::MutexLock lock(mu_);
    // A wait that expired just before it was cancelled arrives without an error; its old
    // generation exposes it as stale.
    if (!running_ || generation != generation_) return;
    // Reset during a running callback begins a second chain, whose tick can fall here.
    if (busy_) {
      ArmLocked(next());
      return;
    }
    busy_ = true;
  }
  try {
    onTick_();
  } catch (...) {
    // An escaped exception must not stop the ticks; it is reported, not swallowed.
    log_.Errorf("ticker callback failed: {}", logger::ExceptionText(std::current_exception()));
  }
  base::MutexLock lock(mu_);
  busy_ = false;
  // After a Reset during the callback the newer chain is already armed, so this one ends.
  if (running_ && generation == generation_) ArmLocked(next());
}

}  // namespace agent::client
