#pragma once

// `Client`: the rule update loop of one agent (project key).
//
// Once at Run and then every `updateInterval` seconds (20 or more, set by the API's answer) it
// runs one instance update: announce it to the API, apply the answer's settings (period, live
// mode, project name, logging of the harvester), download the rules when they must be reloaded
// (first update, live mode, or a new rules fingerprint), hand them to the project router, and
// report the outcome to the API.
//
//   auto client = New({.InstanceName = "web-1", .Logger = logger, .ClientApi = api,
//                      .Router = router, .Harvester = harvester, .Executor = pool.get_executor()});
//   client->Run(false);
//   ...
//   client->Stop();
//
// A project key that the API refuses (it answers the start of an update with 400 to 499) is
// tried again after a growing back-off - twice the period, then four times, and so on up to an
// hour - instead of every period; the first accepted start returns to the period.
//
// Threading: updates run as coroutines on the executor given to New, at most one at a time (ticks
// and calls that come while one runs return at once). An update holds no thread while it waits on
// the API; it blocks one executor thread only while new rules compile, so the executor must be a
// background pool, never the network I/O context. Every public method may be called from any
// thread; the accessors read whole values (no tearing). The client must be held by a
// std::shared_ptr (New); a running update keeps it alive. Run(true) and UpdateRules wait for an
// update: never call them from a thread of the executor.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agent/client/api_interface.h"
#include "agent/client/harvester.h"
#include "agent/client/rules_target.h"
#include "agent/logger/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::client {

class Ticker;

// What New builds a client from; fixed for the client's life.
struct ClientOptions {
  std::string InstanceName;
  bool Misconfigured = false;
  logger::Logger Logger;
  std::shared_ptr<ApiInterface> ClientApi;
  std::shared_ptr<RulesTarget> Router;           // where downloaded rules go
  std::shared_ptr<client::Harvester> Harvester;  // told the API's logging choice
  std::optional<bool> ConfigLogging;             // `logging` override of the API's choice
  std::optional<bool> ConfigLive;                // `test_mode` override of the live mode
  boost::asio::any_io_executor Executor;         // a background pool (see Threading above)
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the first update and the loop; nothing when already running. With `wait`, returns
  // once the first update has ended.
  void Run(bool wait);
  // Stops the loop at once; an update already running goes on to its end.
  void Stop();
  // Sets the period (at least 20 seconds) and restarts the timer with it.
  void SetUpdateInterval(uint64_t seconds);
  // One instance update, unless one is running; returns when it has ended.
  void UpdateRules(bool firstRun);
  // The same as a task: runs on the executor given to New.
  boost::asio::awaitable<void> UpdateRulesAsync(bool firstRun);
  // The `test_mode` override when present, else the live mode of the last answer.
  bool IsLive() const;

  bool IsRunning() const { return isRunning_.load(); }
  // Project name of the last answer; empty until then.
  std::string ProjectName() const;
  // Start of the last instance update (wall clock); the epoch until the first.
  TimePoint LastUpdateAt() const;
  // Duration of the last instance update, in milliseconds.
  int64_t LastUpdateDuration() const { return lastUpdateDuration_.load(); }
  uint64_t UpdateInterval() const { return updateInterval_.load(); }
  // Seconds until the next update while the API refuses the project; 0 when it does not.
  uint64_t BackoffSeconds() const { return backoff_.load(); }
  const std::shared_ptr<RulesTarget>& Router() const { return router_; }
  const std::shared_ptr<client::Harvester>& Harvester() const { return harvester_; }

 private:
  friend std::shared_ptr<Client> New(ClientOptions options);
  explicit Client(ClientOptions options);

  boost::asio::awaitable<void> RunUpdate(bool firstRun);
  // Spawns UpdateRulesAsync on the executor; `done` (may be null) runs when it has ended.
  void SpawnUpdate(bool firstRun, std::function<void()> done);
  // Lengthens the wait after a refusal, or returns to the period after an accepted start.
  void ApplyBackoff(bool refused);
  bool hasToUpdate(TimePoint lastUpdateAt, const datatypes::AgentInstanceUpdate& update);
  boost::asio::awaitable<void> completeUpdate(std::string id, std::string status,
                                              std::string message, int64_t duration, bool reloaded,
                                              uint64_t rulesCount, TimePoint startedAt,
                                              std::string rulesHash);

  // Fixed at construction.
  const std::shared_ptr<RulesTarget> router_;
  const std::shared_ptr<client::Harvester> harvester_;
  const std::string instanceName_;
  const bool misconfigured_;
  const std::shared_ptr<ApiInterface> clientApi_;
  const logger::Logger logger_;
  const std::optional<bool> configLogging_;
  const std::optional<bool> configLive_;
  const boost::asio::any_io_executor executor_;
  std::shared_ptr<Ticker> ticker_;

  std::atomic<bool> isLoading_{false};
  std::atomic<bool> isRunning_{false};
  std::atomic<uint64_t> updateInterval_{20};
  std::atomic<int64_t> lastUpdateDuration_{0};
  std::atomic<uint64_t> backoff_{0};  // written by the running update only

  mutable base::Mutex mu_;
  std::string projectName_ GUARDED_BY(mu_);
  TimePoint lastUpdateAt_ GUARDED_BY(mu_) = {};
  std::optional<TimePoint> lastSuccesfulUpdateTime_ GUARDED_BY(mu_);
  std::string rulesHash_ GUARDED_BY(mu_);
  bool live_ GUARDED_BY(mu_) = false;
};

// A stopped client with a 20-second period; `ConfigLogging` and `ConfigLive` override the API's
// logging choice and live mode when present.
std::shared_ptr<Client> New(ClientOptions options);

}  // namespace agent::client
