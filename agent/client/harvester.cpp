/*
 * Collects log entries in one comma-joined string and ships it as a batch on a tick. Log appends
 * under mu_, while the ticker's callback spawns FlushAsync on the executor; that checks the
 * switches and the length, then doFlush swaps the buffer out, encodes it and sends it. The text
 * and its entry count change together under mu_, and the atomics logging_, flushing_ and
 * cancelled_ steer the steps without it. A batch that fails to encode or send is dropped, not put
 * back.
 */
#include "agent/client/harvester.h"

// GCC 12 with sanitizers reports Boost.Asio's coroutine frame allocation (its own recycling
// operator new and delete pair) as mismatched; the pair matches, so the warning is silenced here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <exception>
#include <future>

#include <boost/asio/co_spawn.hpp>

#include "agent/client/ticker.h"
#include "agent/datatypes/log_batch.h"
#include "agent/logger/task_end.h"
#include "agent/metrics/registry.h"

namespace agent::client {

std::shared_ptr<Harvester> NewHarvester(std::string instanceName, bool misconfigured,
                                        logger::Logger logger,
                                        std::shared_ptr<ApiInterface> clientApi, bool logging,
                                        boost::asio::any_io_executor executor,
                                        size_t maxBufferBytes) {
  std::shared_ptr<Harvester> h(new Harvester(std::move(instanceName), misconfigured,
                                             std::move(logger), std::move(clientApi), logging,
                                             maxBufferBytes, executor));
  // The harvester owns the ticker, so a shared pointer in the callback would form a cycle and the
  // destructor would not run.
  std::weak_ptr<Harvester> weak = h;
  h->ticker_ = Ticker::Create(
      std::move(executor), h->flushInterval_,
      [weak] {
        if (auto self = weak.lock()) self->SpawnFlush(nullptr);
      },
      h->logger_);
  return h;
}

Harvester::Harvester(std::string instanceName, bool misconfigured, logger::Logger logger,
                     std::shared_ptr<ApiInterface> clientApi, bool logging, size_t maxBufferBytes,
                     boost::asio::any_io_executor executor)
    : instanceName_(std::move(instanceName)),
      misconfigured_(misconfigured),
      clientApi_(std::move(clientApi)),
      logger_(logger.Component("harvester")),
      maxBufferBytes_(maxBufferBytes),
      executor_(std::move(executor)),
      logging_(logging) {}

Harvester::~Harvester() {
  if (ticker_) ticker_->Stop();
}

void Harvester::Run() {
  if (isRunning_.exchange(true)) return;
  // Clears what an earlier Stop left; otherwise doFlush would discard its batches after a restart.
  cancelled_.store(false);
  ticker_->Start();
}

void Harvester::Stop() {
  cancelled_.store(true);
  ticker_->Stop();
  isRunning_.store(false);
}

void Harvester::Log(std::string_view entry) {
  if (!logging_.load()) {
    metrics::Process().LogEntriesDropped(1);
    return;
  }
  base::WriterLock lock(mu_);
  // With 10 bytes buffered, a 5-byte entry needs 16, the comma included. The brackets that doFlush
  // adds are not counted.
  const size_t needed = logs_.size() + (logs_.empty() ? 0 : 1) + entry.size();
  if (needed > maxBufferBytes_) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    metrics::Process().LogEntriesDropped(1);
    return;
  }
  // A capacity of 100 and a need of 120 reserve 200, or 150 if that is the bound; a need of 350
  // reserves 350. The check above keeps the need within the bound, so the capped size still holds
  // the entry.
  if (needed > logs_.capacity()) {
    // Doubling, but never past the bound: the buffer's memory stays within it.
    logs_.reserve(std::min(maxBufferBytes_, std::max(needed, logs_.capacity() * 2)));
  }
  if (!logs_.empty()) logs_.push_back(',');
  logs_.append(entry);
  ++entries_;
}

void Harvester::SetLogging(bool enabled, bool firstRun) {
  bool now = enabled && !misconfigured_;
  bool old = logging_.exchange(now);
  if (!now && (old || firstRun)) logger_.Info("The logs feature has been disabled.");
  if (now && (!old || firstRun)) logger_.Info("The logs feature has been enabled.");
}

size_t Harvester::Len() const {
  base::ReaderLock lock(mu_);
  return logs_.size();
}

void Harvester::SpawnFlush(std::function<void()> done) {
  // The pointer is a parameter, not a capture: parameters are kept in the coroutine's frame, while
  // a capture would go with the lambda when SpawnFlush returns.
  auto task = [](std::shared_ptr<Harvester> self) -> boost::asio::awaitable<void> {
    co_await self->FlushAsync();
  };
  boost::asio::co_spawn(executor_, task(shared_from_this()),
                        logger::LogTaskEnd(logger_, "Flush", std::move(done)));
}

void Harvester::flush() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  SpawnFlush([done] { done->set_value(); });
  finished.wait();
}

boost::asio::awaitable<void> Harvester::FlushAsync() {
  // Flushes never overlap: a tick that comes while one runs is dropped.
  if (flushing_.exchange(true)) co_return;
  // Resets the flag on every way out, exceptions included; a flag left set would turn all later
  // flushes away. It is declared after the check above so that a dropped tick does not clear the
  // flag of the running flush.
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{flushing_};

  if (!logging_.load()) co_return;
  // Reads and resets in one step, so a drop counted meanwhile goes to the next report.
  if (uint64_t dropped = dropped_.exchange(0); dropped > 0) {
    logger_.Warnf("{} log entries have been dropped: the buffer holds at most {} bytes.", dropped,
                  maxBufferBytes_);
  }
  size_t len = Len();
  if (len == 0) co_return;
  logger_.Debugf("Going to flush {} bytes of logs.", len);
  co_await doFlush();
}

boost::asio::awaitable<void> Harvester::doFlush() {
  std::string batch;
  std::uint64_t entries = 0;
  {
    base::WriterLock lock(mu_);
    batch.swap(logs_);
    std::swap(entries, entries_);
  }
  // Compressed outside the lock, as a stream of "[", the entries and "]": Log goes on filling the
  // next batch meanwhile, and no joined copy of the batch is made.
  auto zipped = datatypes::EncodeLogBatchParts({"[", batch, "]"}, &cancelled_);
  batch = std::string();
  // Tested before the result, so that an encoding cut short by Stop is not logged as a compression
  // error.
  if (cancelled_.load()) co_return;  // stopped: buffered logs are not sent
  if (!zipped) {
    logger_.Errorf("Logs could not be compressed. They have been dropped. ({})",
                   zipped.error().text());
    metrics::Process().LogEntriesDropped(entries);
    co_return;
  }
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  datatypes::FlushRequest request{now, instanceName_, std::move(*zipped)};
  Status st = co_await clientApi_->FlushLogs(std::move(request));
  // A send that fails after Stop is neither logged nor counted.
  if (!st.ok() && !cancelled_.load()) {
    logger_.Errorf("Logs could not be flushed. They have been dropped. ({})", st.error().text());
    metrics::Process().LogEntriesDropped(entries);
  }
}

}  // namespace agent::client
