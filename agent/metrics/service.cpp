/*
 * Serves metrics from a dedicated thread that Start launches and Stop joins, with the I/O context
 * outliving that thread.
 */
#include "agent/metrics/service.h"

#include <boost/asio/executor_work_guard.hpp>

#include "agent/metrics/server.h"
#include "agent/server/server.h"

namespace agent::metrics {

MetricsService::MetricsService(logger::Logger logger, std::shared_ptr<Listener> listener,
                               std::function<std::shared_ptr<server::Server>()> agentServer)
    : logger_(std::move(logger)),
      listener_(std::move(listener)),
      agentServer_(std::move(agentServer)) {}

MetricsService::~MetricsService() { Stop(); }

void MetricsService::Start() {
  std::shared_ptr<server::Server> agents = agentServer_();
  if (!agents) return;  // the module server did not start: nothing to report
  server_ = Server::Create(logger_, listener_, std::move(agents), io_->get_executor());
  thread_ = std::thread([io = io_.get()] {
    // Without this guard, run() could return before Run below has queued its first task.
    auto work = boost::asio::make_work_guard(*io);
    io->run();
  });
  server_->Run();
}

void MetricsService::Stop() {
  // The destructor calls Stop again, when io_ may already be null.
  if (stopped_) return;
  stopped_ = true;
  // Needs the thread still running, because connections finish on its executor.
  if (server_) server_->Stop();
  io_->stop();
  // Not joinable if Start found no module server.
  if (thread_.joinable()) thread_.join();
  io_.reset();
  server_.reset();
}

}  // namespace agent::metrics
