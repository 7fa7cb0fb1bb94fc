#include "agent/client/harvester.h"

#include <mutex>

#include "agent/client/ticker.h"
#include "agent/datatypes/log_batch.h"
#include "agent/metrics/registry.h"

namespace agent::client {

std::shared_ptr<Harvester> NewHarvester(std::string instanceName, bool misconfigured,
                                        logger::Logger logger,
                                        std::shared_ptr<ApiInterface> clientApi, bool logging,
                                        boost::asio::any_io_executor executor) {
  std::shared_ptr<Harvester> h(new Harvester(std::move(instanceName), misconfigured,
                                             std::move(logger), std::move(clientApi), logging));
  std::weak_ptr<Harvester> weak = h;
  h->ticker_ = Ticker::Create(std::move(executor), h->flushInterval_, [weak] {
    if (auto self = weak.lock()) self->flush();
  });
  return h;
}

Harvester::Harvester(std::string instanceName, bool misconfigured, logger::Logger logger,
                     std::shared_ptr<ApiInterface> clientApi, bool logging)
    : instanceName_(std::move(instanceName)),
      misconfigured_(misconfigured),
      clientApi_(std::move(clientApi)),
      logger_(logger.Component("harvester")),
      logging_(logging) {}

Harvester::~Harvester() {
  if (ticker_) ticker_->Stop();
}

void Harvester::Run() {
  if (isRunning_.exchange(true)) return;
  ticker_->Start();
}

void Harvester::Stop() {
  ticker_->Stop();
  isRunning_.store(false);
}

void Harvester::Log(std::string_view entry) {
  if (!logging_.load()) {
    metrics::Process().LogEntriesDropped(1);
    return;
  }
  std::unique_lock lock(mu_);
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
  std::shared_lock lock(mu_);
  return logs_.size();
}

void Harvester::flush() {
  if (!logging_.load()) return;
  size_t len = Len();
  if (len == 0) return;
  logger_.Debugf("Going to flush {} bytes of logs.", len);
  doFlush();
}

void Harvester::doFlush() {
  std::string batch;
  std::uint64_t entries = 0;
  {
    std::unique_lock lock(mu_);
    batch.swap(logs_);
    std::swap(entries, entries_);
  }
  // Built outside the lock: Log goes on filling the next batch meanwhile.
  std::string payload;
  payload.reserve(batch.size() + 2);
  payload.push_back('[');
  payload += batch;
  payload.push_back(']');
  batch = std::string();

  auto zipped = datatypes::EncodeLogBatch(payload);
  if (!zipped) {
    logger_.Errorf("Logs could not be compressed. They have been dropped. ({})",
                   zipped.error().text());
    metrics::Process().LogEntriesDropped(entries);
    return;
  }
  payload = std::string();
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Status st = clientApi_->FlushLogs({now, instanceName_, std::move(*zipped)});
  if (!st.ok()) {
    logger_.Errorf("Logs could not be flushed. They have been dropped. ({})", st.error().text());
    metrics::Process().LogEntriesDropped(entries);
  }
}

}  // namespace agent::client
