#pragma once

// The metrics endpoint as a start-up service: owns the thread that serves it.
//
// Start builds the metrics server on the metrics listener and the module server's registry and
// runs it; Stop, the last step of shutdown, stops it (at most its grace period for open
// requests) and ends the thread. The endpoint has its own thread so that it keeps answering
// while the module server shuts down before it.

#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "agent/logger/logger.h"
#include "agent/service.h"

namespace agent {
class Listener;
}
namespace agent::server {
class Server;
}

namespace agent::metrics {

class Server;

class MetricsService final : public Service {
 public:
  // `agentServer` gives the module server once it has started (the module server starts
  // first); `listener` is the open metrics listener, which the service owns from here on.
  MetricsService(logger::Logger logger, std::shared_ptr<Listener> listener,
                 std::function<std::shared_ptr<server::Server>()> agentServer);
  ~MetricsService() override;

  void Start() override;
  void Stop() override;

 private:
  const logger::Logger logger_;
  const std::shared_ptr<Listener> listener_;
  const std::function<std::shared_ptr<server::Server>()> agentServer_;
  // Destroyed by Stop, with every handler still queued in it: the metrics server and what its
  // tasks hold (the module server) must be released before the module service goes away.
  std::unique_ptr<boost::asio::io_context> io_ = std::make_unique<boost::asio::io_context>(1);
  std::thread thread_;
  std::shared_ptr<Server> server_;
  bool stopped_ = false;
};

}  // namespace agent::metrics
