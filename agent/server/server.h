#pragma once

// `Server`: the module server - the registry of per-project agents and the accept loop of the
// module listener.
//
//   auto server = Server::Create(logger, std::move(acceptor), settings);
//   server->Start();                     // accept loop on the acceptor's executor
//   server->GetOrCreateAgent("key");     // configured project keys, proxies
//   ...
//   server->Close();                     // stop accepting, stop every agent
//
// Registry. Exactly one agent exists per project key, also when many connections use a new key
// at the same moment. An agent is built outside the registry lock (building one restores and
// compiles persisted rules, which can take a while): the first caller for a key inserts a
// pending entry and builds the agent, later callers wait for that entry, and lookups of other
// keys are not held up meanwhile.
//
// Unconfigured keys. Frames may name any key, so the agents created from frames are bounded by
// `MaxUnconfiguredProjects`: past it, frames for new keys are answered by a stand-in that gives
// the action of a project without rules and drops log entries, and a warning is logged at most
// once a minute. Agents asked for through GetOrCreateAgent (configured keys, proxies) do not count.
//
// Shutdown. Once Close has begun no agent is created any more: lookups of new keys give null
// (connections then close), builds already running are waited for and their agents stopped with
// the others, and every open connection is shut down so that its task ends while the I/O
// threads still run.
//
// Threads. Every method may be called from any thread. GetOrCreateAgent, GetRunningAgent and
// SetDefaultAgent may block while an agent is built; connections use GetRunningAgentAsync, which
// builds agents on the server's own background threads and never blocks its caller. The
// acceptor's executor must be running while Close is called.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "agent/logger/logger.h"
#include "agent/result.h"
#include "agent/server/agent.h"
#include "agent/server/command.h"
#include "agent/server/connection.h"
#include "agent/server/io_contexts.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace agent::server {

class Server : public AgentLookup, public std::enable_shared_from_this<Server> {
 public:
  // Builds the agent of a key; NewAgent with the server's settings unless a test supplies one.
  using AgentFactory = std::function<std::shared_ptr<Agent>(const std::string& key)>;

  // `listener` is the module listener (TCP or Unix), or a closed acceptor when the server only
  // serves as a registry (proxies and tests). Its executor runs the accept loop, and every
  // connection unless `connections` is given: each connection is then accepted straight onto
  // the next of those contexts and served there.
  static std::shared_ptr<Server> Create(logger::Logger logger, Acceptor listener,
                                        AgentSettings settings, AgentFactory factory = nullptr,
                                        std::optional<IoContexts> connections = std::nullopt);
  ~Server() override;

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The agent of `key`, built and started first when the key is new. May block while it is built.
  // Null once Close has begun and the key has no agent.
  std::shared_ptr<Agent> GetOrCreateAgent(const std::string& key);

  // GetOrCreateAgent, then starts the agent's update loop again if it has stopped.
  std::shared_ptr<Agent> GetRunningAgent(const std::string& key);

  // GetRunningAgent for connections: completes on the caller's executor without blocking it. A
  // new key counts as unconfigured: past the limit the answer is the stand-in agent. Null once
  // Close has begun.
  boost::asio::awaitable<std::shared_ptr<CommandAgent>> GetRunningAgentAsync(
      std::string key) override;

  // The running agent of `key` if it is already built (its update loop restarted if stopped);
  // null otherwise. Never waits.
  std::shared_ptr<CommandAgent> FindRunningAgent(const std::string& key) override EXCLUDES(mu_);

  // Registers `agent` under `key`, replacing any earlier one (which is left running).
  void AddAgent(const std::string& key, std::shared_ptr<Agent> agent) EXCLUDES(mu_);

  // Gets or creates the agent of `key` and records it as the default agent.
  void SetDefaultAgent(const std::string& key) EXCLUDES(mu_);
  std::shared_ptr<Agent> DefaultAgent() const EXCLUDES(mu_);

  // The agents built so far, by project key, read under the registry's shared lock (the
  // metrics endpoint walks this).
  std::map<std::string, std::shared_ptr<Agent>> AgentList() const EXCLUDES(mu_);

  // Starts Listen as a task of its own on the listener's executor.
  void Start();

  // The accept loop: logs "[server] Agent started and listening on <address>.", then accepts
  // until accepting fails ("[server] accept error:<error>", e.g. after Close), starting
  // handleClient for each connection as a task of its own. A shortage of descriptors or memory
  // is logged the same way but only pauses accepting for 100 ms, so that a burst of
  // connections cannot end the module listener for good.
  boost::asio::awaitable<void> Listen() EXCLUDES(mu_);

  // Runs one connection to its end (the module protocol).
  boost::asio::awaitable<Status> handleClient(Socket socket);

  // Closes the listener, logs "[server] Stopping agent server", refuses new agents from now on,
  // shuts down every open connection (their tasks end on the I/O threads), waits for agents
  // being built, then stops the update loop and harvester of every agent and empties the
  // registry. Buffered logs are not sent.
  void Close() EXCLUDES(mu_);

  // Agents created from module frames so far (bounded by MaxUnconfiguredProjects).
  std::uint64_t UnconfiguredAgents() const EXCLUDES(mu_);

 private:
  struct Pending;
  struct Entry {
    std::shared_ptr<Agent> agent;      // set once built
    std::shared_ptr<Pending> pending;  // set while being built
  };
  struct Lookup {
    std::shared_ptr<Agent> agent;
    std::shared_ptr<Pending> pending;
    bool mine = false;     // this caller must build the agent
    bool closing = false;  // no agent: Close has begun
    bool limited = false;  // no agent: too many unconfigured keys
  };
  class Connections;

  Server(logger::Logger logger, Acceptor listener, AgentSettings settings, AgentFactory factory,
         std::optional<IoContexts> connections);

  // The agent of `key` or the entry to wait for; creates the entry when the key is new, unless
  // the server is closing or (for a key from a frame) the unconfigured keys are at their limit.
  Lookup Find(const std::string& key, bool fromFrame) EXCLUDES(mu_);
  // The executor the next accepted connection runs on. Used by Listen only.
  boost::asio::any_io_executor ConnectionExecutor();
  // Logs the limit warning when the last one is a minute old.
  void WarnLimited();
  // Builds the agent of a pending entry, publishes it and wakes everyone waiting for it.
  std::shared_ptr<Agent> Build(const std::string& key, const std::shared_ptr<Pending>& pending)
      EXCLUDES(mu_);
  static std::shared_ptr<Agent> Wait(const std::shared_ptr<Pending>& pending);
  // Calls `done` with the built agent, at once when it is ready. `done` must not block.
  using Waiter = std::function<void(std::shared_ptr<Agent>)>;
  static void AsyncWait(const std::shared_ptr<Pending>& pending, Waiter done);
  static boost::asio::awaitable<std::shared_ptr<Agent>> AwaitBuilt(
      std::shared_ptr<Pending> pending);

  // Fixed at construction.
  const logger::Logger log_;  // component "[server]"
  const AgentSettings settings_;
  const AgentFactory factory_;
  const boost::asio::any_io_executor io_;        // the listener's; runs connections by default
  Acceptor listener_;                            // used only on its own strand of io_
  std::optional<IoContexts> contexts_;           // where connections run; used by Listen only
  const std::shared_ptr<CommandAgent> standIn_;  // answers keys past the limit
  const std::unique_ptr<Connections> connections_;
  boost::asio::thread_pool builders_{2};

  mutable base::SharedMutex mu_;
  std::condition_variable_any built_;  // signalled when `building_` drops
  std::unordered_map<std::string, Entry> agents_ GUARDED_BY(mu_);
  std::shared_ptr<Agent> defaultAgent_ GUARDED_BY(mu_);
  bool closing_ GUARDED_BY(mu_) = false;
  int building_ GUARDED_BY(mu_) = 0;  // builds not yet published
  std::uint64_t unconfigured_ GUARDED_BY(mu_) = 0;

  std::atomic<std::int64_t> lastLimitWarning_{0};  // steady clock, nanoseconds; 0: never
  std::atomic<std::uint64_t> limitedFrames_{0};    // frames given the stand-in since the warning
};

}  // namespace agent::server
