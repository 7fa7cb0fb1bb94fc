#include "agent/logger/log_queue.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

namespace agent::logger {

namespace {

// Live queues, stopped by an exit handler so that entries queued before exit are written.
struct LiveQueues {
  base::Mutex mutex;
  std::set<LogQueue*> queues GUARDED_BY(mutex);
};

LiveQueues& Live() {
  static LiveQueues* live = new LiveQueues;  // never destroyed: used by the exit handler
  return *live;
}

void StopAllAtExit() {
  // Stopped under the lock, so a queue destroyed by another thread meanwhile waits in
  // Unregister instead of being stopped after it is gone.
  LiveQueues& live = Live();
  base::MutexLock lock(live.mutex);
  for (LogQueue* queue : live.queues) queue->Stop();
}

void Register(LogQueue* queue) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(StopAllAtExit); });
  LiveQueues& live = Live();
  base::MutexLock lock(live.mutex);
  live.queues.insert(queue);
}

void Unregister(LogQueue* queue) {
  LiveQueues& live = Live();
  base::MutexLock lock(live.mutex);
  live.queues.erase(queue);
}

}  // namespace

LogQueue::LogQueue(std::size_t capacity, Sink sink, NoticeFormatter notice)
    : capacity_(capacity == 0 ? 1 : capacity), sink_(std::move(sink)), notice_(std::move(notice)) {
  writer_ = std::thread([this] { Run(); });
  Register(this);
}

LogQueue::~LogQueue() {
  Unregister(this);
  Stop();
}

void LogQueue::PushNoticeLocked() {
  queue_.push_back({Level::kWarn, notice_(unreported_)});
  unreported_ = 0;
  ++pushed_;
}

void LogQueue::Push(Level level, std::string line) {
  base::UniqueLock lock(mu_);
  if (!writing_) {
    // The writer has ended (process exit): nothing else can reorder this entry.
    lock.unlock();
    sink_(level, line);
    return;
  }
  if (queue_.size() >= capacity_) {
    ++unreported_;
    ++dropped_;
    return;
  }
  if (unreported_ > 0) PushNoticeLocked();
  queue_.push_back({level, std::move(line)});
  ++pushed_;
  lock.unlock();
  work_.notify_one();
}

void LogQueue::Flush() {
  base::UniqueLock lock(mu_);
  if (!writing_) return;
  if (unreported_ > 0) {
    PushNoticeLocked();
    work_.notify_one();
  }
  const std::uint64_t target = pushed_;
  written_.wait(lock.native(), [&]() REQUIRES(mu_) { return done_ >= target || !writing_; });
}

void LogQueue::Stop() {
  base::MutexLock stop_lock(stopMu_);
  {
    base::MutexLock lock(mu_);
    if (!writer_.joinable()) return;
    if (unreported_ > 0) PushNoticeLocked();
    stopping_ = true;
  }
  work_.notify_one();
  writer_.join();
}

std::uint64_t LogQueue::Dropped() const {
  base::MutexLock lock(mu_);
  return dropped_;
}

void LogQueue::Run() {
  base::UniqueLock lock(mu_);
  for (;;) {
    work_.wait(lock.native(), [&]() REQUIRES(mu_) { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::deque<Entry> batch;
    batch.swap(queue_);
    lock.unlock();
    for (const Entry& entry : batch) sink_(entry.level, entry.line);
    lock.lock();
    done_ += batch.size();
    written_.notify_all();
  }
  // Still under the lock: a Push that sees this writes on its own thread, after every queued
  // entry.
  writing_ = false;
  written_.notify_all();
}

}  // namespace agent::logger
