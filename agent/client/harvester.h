#pragma once

// `Harvester`: collects the request log entries of one project and sends them to the management
// API every 5 seconds as one compressed batch (see datatypes/log_batch.h).
//
//   auto harvester = NewHarvester("web-1", false, logger, api, false, pool.get_executor());
//   harvester->Run();
//   harvester->SetLogging(true, true);   // by each instance update
//   harvester->Log(R"({"a":1})");        // from module connections and proxies
//   ...
//   harvester->Stop();                   // entries still buffered are not sent
//
// Threading: Log, SetLogging, Len and the accessors may be called from any thread at once; Log
// and Len never wait for a flush in progress (the buffer is swapped out under the lock, then
// compressed and sent without it). Flushes run on the executor given to NewHarvester, one at a
// time; each blocks one executor thread for at most the API client's time-out, so the executor
// must be a background pool, never the network I/O context. The harvester must be held by a
// std::shared_ptr (NewHarvester); a flush in progress keeps it alive.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "agent/client/api_interface.h"
#include "agent/logger/logger.h"

namespace agent::client {

class Ticker;

class Harvester : public std::enable_shared_from_this<Harvester> {
 public:
  ~Harvester();
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // Starts the flush loop unless it is running.
  void Run();
  // Stops the flush loop at once; a flush in progress completes.
  void Stop();
  // Appends one entry (taken unchanged) when logging is on; drops it otherwise.
  void Log(std::string_view entry);
  // Switches logging (on only when `enabled` and not misconfigured) and reports the state at the
  // first run and on every change.
  void SetLogging(bool enabled, bool firstRun);
  // Number of buffered bytes.
  size_t Len() const;
  bool IsRunning() const { return isRunning_.load(); }
  bool Logging() const { return logging_.load(); }

  // One period's work, as the flush loop runs it; public so that tests can drive it.
  void flush();

 private:
  friend std::shared_ptr<Harvester> NewHarvester(std::string, bool, logger::Logger,
                                                 std::shared_ptr<ApiInterface>, bool,
                                                 boost::asio::any_io_executor);
  Harvester(std::string instanceName, bool misconfigured, logger::Logger logger,
            std::shared_ptr<ApiInterface> clientApi, bool logging);
  void doFlush();

  // Fixed at construction.
  const std::string instanceName_;
  const bool misconfigured_;
  const std::shared_ptr<ApiInterface> clientApi_;
  const logger::Logger logger_;
  const std::chrono::seconds flushInterval_{5};
  std::shared_ptr<Ticker> ticker_;

  mutable std::shared_mutex mu_;
  std::string logs_;  // guarded by mu_: entries joined by ","
  std::uint64_t entries_ = 0;  // guarded by mu_: number of entries in logs_ (metrics)
  std::atomic<bool> logging_;
  std::atomic<bool> isRunning_{false};
};

// A harvester with logging set to `logging`, flushing on `executor` once Run is called.
std::shared_ptr<Harvester> NewHarvester(std::string instanceName, bool misconfigured,
                                        logger::Logger logger,
                                        std::shared_ptr<ApiInterface> clientApi, bool logging,
                                        boost::asio::any_io_executor executor);

}  // namespace agent::client
