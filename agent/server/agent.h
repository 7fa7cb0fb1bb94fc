#pragma once

// `Agent`: everything the agent runs for one project key - the project router, the rule update
// loop and the log harvester, which share one management API client.
//
//   std::shared_ptr<Agent> a = NewAgent("project-key", settings);  // already running
//   a->StartMatch(call, executor);             // module connections: answered on the worker
//   co_await a->MatchActionFromBytes(requestJson);                   // one frame at a time
//   a->Log(entryJson);
//   a->Stop();                                                       // at shutdown
//
// Thread safety: every method may be called from any thread at once. The registry (Server)
// owns agents; connections and proxies hold shared references while they use one.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "agent/logger/logger.h"
#include "agent/server/command.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::router {
class ProjectRouter;
}
namespace agent::client {
class Client;
class Harvester;
class HttpTransport;
}  // namespace agent::client

namespace agent::server {

// What NewAgent needs besides the project key; fixed at start-up. The first fields are the
// settings in the order NewAgent takes them after the key (API base URL ... test-mode override);
// the rest is what the module service provides (threads, transport, limits).
struct AgentSettings {
  std::string ApiHost;  // management API base URL (`host`)
  bool Debug = false;
  std::string UserAgent;
  logger::Logger Logger;
  std::string DataDirectory;
  bool Persist = false;
  std::uint64_t Cache = 0;
  std::string InstanceName;
  std::string ConfigString;
  std::optional<bool> ConfigLogging;  // `logging` override
  std::optional<bool> ConfigLive;     // `test_mode` override
  std::string PersistKey;             // AES-256 key of the persisted rules (32 bytes)
  // Where the update loop and the harvester run their work (rule compilation, log compression).
  // Must not be a network I/O executor.
  boost::asio::any_io_executor Background;
  // Runs the API transfers of every agent; its owner shuts it down before the executors that
  // await transfers go away. Null: each agent's API client starts its own.
  std::shared_ptr<client::HttpTransport> Transport;
  // Most agents the module server creates for keys that only module frames name.
  std::uint64_t MaxUnconfiguredProjects = 1000;
};

class Agent : public CommandAgent {
 public:
  Agent(std::shared_ptr<router::ProjectRouter> mainRouter,
        std::shared_ptr<client::Client> agentClient, std::shared_ptr<client::Harvester> harvester,
        std::string id);
  ~Agent() override;

  // Counts the request and answers through the router's worker; never blocks the caller.
  boost::asio::awaitable<std::string> MatchActionFromBytes(std::string request) override;
  void Log(std::string entry) override;
  // Reads the request on the calling thread and hands the match to the router's worker.
  void StartMatch(MatchCall& call, const boost::asio::any_io_executor& executor) override;

  // Starts the update loop again when it is not running; returns at once. Nothing after Stop.
  void RestartIfStopped() EXCLUDES(mu_);
  // Stops the update loop and the harvester for good; buffered log entries are not sent.
  void Stop() EXCLUDES(mu_);

  // Fixed at construction; never null.
  const std::shared_ptr<router::ProjectRouter> MainRouter;
  const std::shared_ptr<client::Client> AgentClient;
  const std::shared_ptr<client::Harvester> Harvester;
  const std::string Id;  // the project key

 private:
  base::Mutex mu_;  // orders RestartIfStopped against Stop
  bool stopped_ GUARDED_BY(mu_) = false;
};

// Builds the agent of `key` and starts its harvester and update loop (without waiting for the
// first update). Does not fail: problems show later in the logs of its parts. Blocks while the
// router restores persisted rules, so it must not run on a network I/O thread.
std::shared_ptr<Agent> NewAgent(const std::string& key, const AgentSettings& settings);

}  // namespace agent::server
