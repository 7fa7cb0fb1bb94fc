#pragma once

// `Client`: the rule update loop of one agent (project key).
//
// Once at Run and then every `updateInterval` seconds (20 or more, set by the API's answer) it
// runs one instance update: announce it to the API, apply the answer's settings (period, live
// mode, project name, logging of the harvester), download the rules when they must be reloaded
// (first update, live mode, or a new rules fingerprint), hand them to the project router, and
// report the outcome to the API.
//
//   auto client = New("web-1", false, logger, api, router, harvester, std::nullopt, std::nullopt,
//                     pool.get_executor());
//   client->Run(false);
//   ...
//   client->Stop();
//
// Threading: updates run as tasks on the executor given to New, at most one at a time (ticks and
// calls that come while one runs return at once). An update blocks one executor thread for up to
// three API calls and one rules compilation, so the executor must be a background pool, never the
// network I/O context. Every public method may be called from any thread; the accessors read whole
// values (no tearing). The client must be held by a std::shared_ptr (New); a running update keeps
// it alive. Run(true) waits for the first update: never call it from a thread of the executor.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/client/api_interface.h"
#include "agent/client/harvester.h"
#include "agent/client/rules_target.h"
#include "agent/logger/logger.h"

namespace agent::client {

class Ticker;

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
  // One instance update, unless one is running.
  void UpdateRules(bool firstRun);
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
  const std::shared_ptr<RulesTarget>& Router() const { return router_; }
  const std::shared_ptr<client::Harvester>& Harvester() const { return harvester_; }

 private:
  friend std::shared_ptr<Client> New(std::string, bool, logger::Logger,
                                     std::shared_ptr<ApiInterface>, std::shared_ptr<RulesTarget>,
                                     std::shared_ptr<client::Harvester>, std::optional<bool>,
                                     std::optional<bool>, boost::asio::any_io_executor);
  Client(std::string instanceName, bool misconfigured, logger::Logger logger,
         std::shared_ptr<ApiInterface> clientApi, std::shared_ptr<RulesTarget> router,
         std::shared_ptr<client::Harvester> harvester, std::optional<bool> configLogging,
         std::optional<bool> configLive, boost::asio::any_io_executor executor);

  void runUpdate(bool firstRun);
  bool hasToUpdate(TimePoint lastUpdateAt, const datatypes::AgentInstanceUpdate& update);
  void completeUpdate(const std::string& id, const std::string& status,
                      const std::string& message, int64_t duration, bool reloaded,
                      uint64_t rulesCount, TimePoint startedAt, const std::string& rulesHash);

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

  mutable std::mutex mu_;
  std::string projectName_;                          // guarded by mu_
  TimePoint lastUpdateAt_{};                         // guarded by mu_
  std::optional<TimePoint> lastSuccesfulUpdateTime_; // guarded by mu_
  std::string rulesHash_;                            // guarded by mu_
  bool live_ = false;                                // guarded by mu_
};

// A stopped client with a 20-second period; `configLogging` and `configLive` override the API's
// logging choice and live mode when present.
std::shared_ptr<Client> New(std::string instanceName, bool misconfigured, logger::Logger logger,
                            std::shared_ptr<ApiInterface> clientApi,
                            std::shared_ptr<RulesTarget> router,
                            std::shared_ptr<client::Harvester> harvester,
                            std::optional<bool> configLogging, std::optional<bool> configLive,
                            boost::asio::any_io_executor executor);

}  // namespace agent::client
