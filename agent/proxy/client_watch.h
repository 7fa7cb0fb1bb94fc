#pragma once

// `DelayedWatches`: starts the watch for a client's departure only for exchanges that are still
// waiting for their backend after a delay, by one timer per I/O context.
//
//   auto watches = DelayedWatches::Make(io.get_executor(), kClientWatchDelay);
//   watches->Add(entry);     // the backend is asked; entry.Due() follows after the delay
//   watches->Remove(entry);  // the backend answered first: Due() is never called
//
// Why: watching a socket for readability costs a system call per wait (the reactor re-arms the
// socket), while most backends answer within a fraction of a millisecond. Deferring the watch
// saves that call for them; a client that leaves while a slow backend thinks is still noticed,
// at most the delay plus half of it (the timer's coarsest step) later.
//
// Entries are intrusive: Add and Remove cost no allocation. An entry is queued at most once and
// must be removed (or have been made due) before it is destroyed.
//
// Thread-safe: Add and Remove may come from any thread (one call per entry at a time), and the
// timer may run on any thread of its context.

#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.h"

namespace agent::proxy {

class DelayedWatches : public std::enable_shared_from_this<DelayedWatches> {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry {
   public:
    Entry() = default;
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

   protected:
    ~Entry() = default;
    // The entry has waited the delay and is no longer queued. Called on the timer's thread with
    // the queue's lock held: it must not call Add or Remove, and should only hand the real watch
    // to the entry's own executor.
    virtual void Due() = 0;

   private:
    friend class DelayedWatches;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    Clock::time_point since_{};
    bool queued_ = false;
  };

  // The timer runs on `executor`.
  static std::shared_ptr<DelayedWatches> Make(const boost::asio::any_io_executor& executor,
                                              Clock::duration delay);
  ~DelayedWatches();

  // Queues `entry`, to be made due once it has waited the delay.
  void Add(Entry& entry);
  // Unqueues `entry` if it is still queued; its Due() is not called after this returns.
  void Remove(Entry& entry);

 private:
  DelayedWatches(const boost::asio::any_io_executor& executor, Clock::duration delay);
  void ArmLocked(Clock::time_point at) REQUIRES(mu_);
  void Fire(const boost::system::error_code& ec);

  const Clock::duration delay_;
  base::Mutex mu_;
  boost::asio::steady_timer timer_ GUARDED_BY(mu_);
  bool timerPending_ GUARDED_BY(mu_) = false;
  // Queued entries, oldest first (so due first).
  Entry* head_ GUARDED_BY(mu_) = nullptr;
  Entry* tail_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace agent::proxy
