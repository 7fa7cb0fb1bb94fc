#include "agent/proxy/client_watch.h"

#include <algorithm>

namespace agent::proxy {

std::shared_ptr<DelayedWatches> DelayedWatches::Make(const boost::asio::any_io_executor& executor,
                                                     Clock::duration delay) {
  return std::shared_ptr<DelayedWatches>(new DelayedWatches(executor, delay));
}

DelayedWatches::DelayedWatches(const boost::asio::any_io_executor& executor, Clock::duration delay)
    : delay_(delay), timer_(executor) {}

DelayedWatches::~DelayedWatches() = default;

void DelayedWatches::Add(Entry& entry) {
  const Clock::time_point now = Clock::now();
  base::MutexLock lock(mu_);
  entry.since_ = now;
  entry.queued_ = true;
  entry.next_ = nullptr;
  entry.prev_ = tail_;
  if (tail_ != nullptr) {
    tail_->next_ = &entry;
  } else {
    head_ = &entry;
  }
  tail_ = &entry;
  if (!timerPending_) ArmLocked(now + delay_);
}

void DelayedWatches::Remove(Entry& entry) {
  base::MutexLock lock(mu_);
  if (!entry.queued_) return;
  entry.queued_ = false;
  if (entry.prev_ != nullptr) {
    entry.prev_->next_ = entry.next_;
  } else {
    head_ = entry.next_;
  }
  if (entry.next_ != nullptr) {
    entry.next_->prev_ = entry.prev_;
  } else {
    tail_ = entry.prev_;
  }
  entry.prev_ = entry.next_ = nullptr;
}

void DelayedWatches::ArmLocked(Clock::time_point at) {
  timerPending_ = true;
  timer_.expires_at(at);
  // The pending wait holds the queue: its handler never runs on a destroyed one.
  timer_.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->Fire(ec); });
}

void DelayedWatches::Fire(const boost::system::error_code& ec) {
  base::MutexLock lock(mu_);
  timerPending_ = false;
  if (ec) return;
  const Clock::time_point now = Clock::now();
  while (head_ != nullptr && head_->since_ + delay_ <= now) {
    Entry* due = head_;
    head_ = due->next_;
    if (head_ != nullptr) {
      head_->prev_ = nullptr;
    } else {
      tail_ = nullptr;
    }
    due->queued_ = false;
    due->prev_ = due->next_ = nullptr;
    due->Due();
  }
  // Under a steady stream of exchanges the next one is due almost at once: waking at most every
  // half delay bounds the timer's own cost, and the lateness of a watch to half the delay.
  if (head_ != nullptr) ArmLocked(std::max(head_->since_ + delay_, now + delay_ / 2));
}

}  // namespace agent::proxy
