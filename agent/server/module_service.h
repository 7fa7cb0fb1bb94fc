#pragma once

// The module server as a start-up service: owns the network I/O threads of the module protocol
// and the background threads of the agents' update loops and harvesters.
//
// Start, in this order: builds the module server on the module listener, installs the engine's
// log callback, starts the accept loop, then gets or creates the agent of every configured
// project key. Stop: closes the module server (listener, open connections, every agent's update
// loop and harvester; buffered logs are not sent), cancels the API transfers in progress, lets
// the I/O threads end once the connections have (at most kIoDrainTime, after which they are
// stopped), waits for the background work still running (a rule compilation), and releases the
// server. When Stop returns no thread of the module service runs any more.
//
// Shutdown bound: the API is never waited for (its transfers are cancelled); what remains is the
// connections' draining (kIoDrainTime at most), a rule compilation or log compression chunk
// already running, and joining the threads - a few seconds whatever the API does.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/logger/logger.h"
#include "agent/server/agent.h"
#include "agent/server/io_contexts.h"
#include "agent/service.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent {
class Listener;
}

namespace agent::client {
class HttpTransport;
}

namespace agent::server {

class Server;

struct ModuleServiceOptions {
  logger::Logger Logger;
  // The module listener, open. The service owns it from here on, serves on it and closes it at
  // Stop.
  std::shared_ptr<agent::Listener> Listener;
  // What every agent is built with. `Background` and `Transport` are the service's own threads
  // and transport: the service sets them.
  AgentSettings Agents;
  // Project keys whose agents are created at Start, in this order.
  std::vector<std::string> ProjectKeys;
};

class ModuleService final : public Service {
 public:
  // Number of threads that run module and proxy connections, each with an I/O context of its own.
  static constexpr int kIoThreads = 2;
  // Number of threads that run agent work (rule compilation, log compression). Waiting on the
  // API holds none of them: transfers run on one shared transport thread.
  static constexpr int kBackgroundThreads = 4;
  // Longest wait at Stop for the module connections' tasks to end.
  static constexpr std::chrono::seconds kIoDrainTime{2};

  explicit ModuleService(ModuleServiceOptions options);
  ~ModuleService() override;

  void Start() override EXCLUDES(ioMu_);
  void Stop() override EXCLUDES(ioMu_);

  // The module server once started; null before. Proxies and the metrics endpoint use it.
  const std::shared_ptr<Server>& server() const { return server_; }
  // The network I/O contexts, one per I/O thread; their threads run from Start until Stop.
  // Module connections are served on them, and so are the proxies'.
  const IoContexts& contexts() const { return contexts_; }

 private:
  // Fixed at construction, except the listener: released at Stop.
  ModuleServiceOptions options_;
  // Declared before ios_: connections still suspended when the contexts go away release their
  // agents, whose timers live on background_, which must therefore outlive the contexts.
  boost::asio::thread_pool background_{kBackgroundThreads};
  std::shared_ptr<client::HttpTransport> transport_;
  // One context per I/O thread. A context runs only on its thread (concurrency hint 1), yet other
  // threads post to it, so it keeps its locking.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios_;
  IoContexts contexts_;
  // Keep every context running, also while it has no connection, until Stop.
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> ioThreads_;
  base::Mutex ioMu_;
  std::condition_variable ioDone_;
  std::size_t ioEnded_ GUARDED_BY(ioMu_) = 0;  // I/O threads whose run() has returned
  std::shared_ptr<Server> server_;
  bool stopped_ = false;
};

}  // namespace agent::server
