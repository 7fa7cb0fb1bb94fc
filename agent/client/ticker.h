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
#include <mutex>

#include "agent/logger/logger.h"

namespace agent::client {

class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> Create(boost::asio::any_io_executor executor,
                                        std::chrono::nanoseconds period,
                                        std::function<void()> onTick, logger::Logger log);

  // Starts ticking with the current period; nothing when already running.
  void Start();
  // Cancels the pending tick. A callback already running completes; no tick follows it.
  void Stop();
  // Sets the period. When running, the timer restarts now with it and true is returned; when
  // stopped, the period applies at the next Start and false is returned.
  bool Reset(std::chrono::nanoseconds period);
  bool Running() const;

 private:
  Ticker(boost::asio::any_io_executor executor, std::chrono::nanoseconds period,
         std::function<void()> onTick, logger::Logger log);
  void ArmLocked(std::chrono::steady_clock::time_point at);
  void OnWait(uint64_t generation);

  const std::function<void()> onTick_;
  const logger::Logger log_;
  mutable std::mutex mu_;
  boost::asio::steady_timer timer_;  // guarded by mu_
  std::chrono::nanoseconds period_;  // guarded by mu_
  bool running_ = false;             // guarded by mu_
  bool busy_ = false;                // guarded by mu_: the callback is running
  uint64_t generation_ = 0;          // guarded by mu_: bumped by Start, Stop and Reset
};

}  // namespace agent::client
