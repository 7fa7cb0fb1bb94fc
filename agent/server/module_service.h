#pragma once

// The module server as a start-up service: owns the network I/O threads of the module protocol
// and the background threads of the agents' update loops and harvesters.
//
// Start, in this order: builds the module server on the module listener, installs the engine's
// log callback, starts the accept loop, then gets or creates the agent of every configured
// project key. Stop: closes the module server (listener, every agent's update loop and
// harvester; buffered logs are not sent), then ends the I/O threads, which ends the open module
// connections, and the background threads once their running work is done.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/services.h"

namespace agent::configuration {
struct Config;
}

namespace agent::server {

class Server;

class ModuleService final : public Service {
 public:
  // Number of threads that run module connections.
  static constexpr int kIoThreads = 2;
  // Number of threads that run blocking agent work (API calls, rule compilation, flushes).
  static constexpr int kBackgroundThreads = 4;

  explicit ModuleService(const StartupContext& context);
  ~ModuleService() override;

  void Start() override;
  void Stop() override;

  // The module server once started; null before. Proxies and the metrics endpoint use it.
  const std::shared_ptr<Server>& server() const { return server_; }
  // The network I/O context; its threads run from Start until Stop. Proxies serve on it.
  boost::asio::io_context& io() { return io_; }

 private:
  configuration::Config& config_;  // lives in Main for the whole process
  const std::string configString_;
  const std::string userAgent_;
  // Declared before io_: connections still suspended when io_ goes away release their agents,
  // whose timers live on background_, which must therefore outlive io_.
  boost::asio::thread_pool background_{kBackgroundThreads};
  boost::asio::io_context io_{kIoThreads};
  std::vector<std::thread> ioThreads_;
  std::shared_ptr<Server> server_;
  bool stopped_ = false;
};

}  // namespace agent::server
