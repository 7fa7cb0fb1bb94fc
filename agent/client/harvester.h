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
// Memory. The buffer holds at most `maxBufferBytes` (kMaxBufferedLogBytes unless given): an entry
// that does not fit is dropped and counted, and the next flush logs the count once. A flush
// compresses the swapped-out buffer as a stream (no copy of it is made) and frees each stage
// before the next: at its peak it holds the buffer and its compressed form, or the compressed
// form and its base64 text, or that text and the request body - at most about 2.7 times the
// bound for incompressible entries, far less for real logs. With the buffer filling meanwhile, a
// harvester holds at most about 3.7 times the bound, however slow the API is.
//
// Threading: Log, SetLogging, Len and the accessors may be called from any thread at once; Log
// and Len never wait for a flush in progress (the buffer is swapped out under the lock, then
// compressed and sent without it). Flushes run as coroutines on the executor given to
// NewHarvester, one at a time; the compression occupies an executor thread (so the executor must
// be a background pool, never the network I/O context), the wait for the API holds none. Stop
// cancels a flush in progress: its compression ends at the next chunk and its batch is dropped.
// The harvester must be held by a std::shared_ptr (NewHarvester); a flush in progress keeps it
// alive.

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/client/api_interface.h"
#include "agent/logger/logger.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::client {

class Ticker;

// Default bound of one harvester's buffer of log entries.
inline constexpr size_t kMaxBufferedLogBytes = size_t{32} << 20;

class Harvester : public std::enable_shared_from_this<Harvester> {
 public:
  ~Harvester();
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // Starts the flush loop unless it is running.
  void Run();
  // Stops the flush loop at once and cancels a flush in progress (its batch is dropped).
  void Stop();
  // Appends one entry (taken unchanged) when logging is on; drops it otherwise. An entry that
  // would take the buffer past its bound is dropped and counted.
  void Log(std::string_view entry) EXCLUDES(mu_);
  // Switches logging (on only when `enabled` and not misconfigured) and reports the state at the
  // first run and on every change.
  void SetLogging(bool enabled, bool firstRun);
  // Number of buffered bytes.
  size_t Len() const EXCLUDES(mu_);
  // Entries dropped because the buffer was full, not yet reported by a flush.
  uint64_t Dropped() const { return dropped_.load(); }
  bool IsRunning() const { return isRunning_.load(); }
  bool Logging() const { return logging_.load(); }

  // One period's work, as the flush loop runs it; returns when it has ended (public so that tests
  // can drive it; never call it from a thread of the executor).
  void flush();
  // The same as a task on the executor; nothing when a flush is already running.
  boost::asio::awaitable<void> FlushAsync();

 private:
  friend std::shared_ptr<Harvester> NewHarvester(std::string, bool, logger::Logger,
                                                 std::shared_ptr<ApiInterface>, bool,
                                                 boost::asio::any_io_executor, size_t);
  Harvester(std::string instanceName, bool misconfigured, logger::Logger logger,
            std::shared_ptr<ApiInterface> clientApi, bool logging, size_t maxBufferBytes,
            boost::asio::any_io_executor executor);
  boost::asio::awaitable<void> doFlush() EXCLUDES(mu_);
  void SpawnFlush(std::function<void()> done);

  // Fixed at construction.
  const std::string instanceName_;
  const bool misconfigured_;
  const std::shared_ptr<ApiInterface> clientApi_;
  const logger::Logger logger_;
  const std::chrono::seconds flushInterval_{5};
  const size_t maxBufferBytes_;
  const boost::asio::any_io_executor executor_;
  std::shared_ptr<Ticker> ticker_;

  mutable base::SharedMutex mu_;
  std::string logs_ GUARDED_BY(mu_);           // entries joined by ","
  std::uint64_t entries_ GUARDED_BY(mu_) = 0;  // number of entries in logs_ (metrics)
  std::atomic<bool> logging_;
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> flushing_{false};   // a flush runs; the next waits for it to end
  std::atomic<bool> cancelled_{false};  // set by Stop: the flush in progress gives up
  std::atomic<uint64_t> dropped_{0};    // entries refused since the last report
};

// A harvester with logging set to `logging`, flushing on `executor` once Run is called, whose
// buffer holds at most `maxBufferBytes`.
std::shared_ptr<Harvester> NewHarvester(std::string instanceName, bool misconfigured,
                                        logger::Logger logger,
                                        std::shared_ptr<ApiInterface> clientApi, bool logging,
                                        boost::asio::any_io_executor executor,
                                        size_t maxBufferBytes = kMaxBufferedLogBytes);

}  // namespace agent::client
