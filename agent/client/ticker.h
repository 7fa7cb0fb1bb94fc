#pragma once

// A periodic timer on an Asio executor, for the update loop and the log harvester.
//
//   auto ticker = Ticker::Create(pool.get_executor(), std::chrono::seconds(5), [] { flush(); },
//                                log);
//   ticker->Start();
//   ...
//   ticker->Stop();   // prompt: a pending wait is cancelled at once
//
// The callback runs on the executor and never twice at once: ticks that fall while it runs are
// dropped, and the next tick is the next multiple of the period after it returns. A tick is
// `period` after Start or Reset. An exception that escapes the callback is logged at error level
// on `log` ("ticker callback failed: ...") and the ticks go on.
//
// Thread safety: every method may be called from any thread, the callback included. The ticker
// keeps no reference to its owner; callbacks should capture a weak pointer to avoid a cycle.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "agent/logger/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::client {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> Create(boost::asio::any_io_executor executor,
                                        std::chrono::nanoseconds period,
                                        std::function<void()> onTick, logger::Logger log);

  // Starts ticking with the current period; nothing when already running.
  void Start() EXCLUDES(mu_);
  // Cancels the pending tick. A callback already running completes; no tick follows it.
  void Stop() EXCLUDES(mu_);
  // Sets the period. When running, the timer restarts now with it and true is returned; when
  // stopped, the period applies at the next Start and false is returned.
  bool Reset(std::chrono::nanoseconds period) EXCLUDES(mu_);
  bool Running() const EXCLUDES(mu_);

 private:
  Ticker(boost::asio::any_io_executor executor, std::chrono::nanoseconds period,
         std::function<void()> onTick, logger::Logger log);
  void ArmLocked(std::chrono::steady_clock::time_point at) REQUIRES(mu_);
  void OnWait(uint64_t generation) EXCLUDES(mu_);

  const std::function<void()> onTick_;
  const logger::Logger log_;
  mutable base::Mutex mu_;
  boost::asio::steady_timer timer_ GUARDED_BY(mu_);
  std::chrono::nanoseconds period_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;        // the callback is running
  uint64_t generation_ GUARDED_BY(mu_) = 0;  // bumped by Start, Stop and Reset
};

}  // namespace agent::client
