#pragma once

// One module connection, from acceptance to close.

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/result.h"
#include "agent/server/command.h"

namespace agent::server {

// Where a connection finds the agent of a frame's token. The module server implements it; tests
// substitute their own. Must be safe for concurrent use by every connection.
class AgentLookup {
 public:
  virtual ~AgentLookup() = default;

  // The agent of project `key` with its update loop running, created and started first when the
  // key is new. Completes on the awaiting coroutine's executor and never blocks it, however long
  // creating the agent takes. Null when no agent may be created any more (shutdown): the
  // connection then ends.
  virtual boost::asio::awaitable<std::shared_ptr<CommandAgent>> GetRunningAgentAsync(
      std::string key) = 0;

  // The agent of project `key` with its update loop running when it already exists, at once and
  // without waiting; null when getting it would mean waiting (the key is new or its agent is
  // still being built). A connection flushes the answers it holds before such a wait. The default
  // never finds one, so every lookup is treated as one that may wait.
  virtual std::shared_ptr<CommandAgent> FindRunningAgent(const std::string& key);
};

// Serves frames on `socket` one after the other until a step fails, then closes the socket.
// Answers go out in frame order. The frames that have fully arrived in one read, and whose agents
// exist, are served as one batch: all their matches are handed to the routers' workers at once and
// the connection resumes once, when the last answer is back (frames stay in order; consecutive
// frames of a batch with the same token share one lookup of their agent). An answer is flushed once
// its frame is served, unless the whole next frame has already arrived: then it leaves together
// with the answers of the frames that follow (a module that pipelines frames gets one write per
// burst instead of one per frame). The answers held back are flushed before anything that may wait
// long (an agent still to be built) and before the connection closes, so they never wait on another
// project or on a failure. Returns the error that ended the connection (a clean close by the module
// between two frames ends with "read protocol version: EOF"); callers are free to ignore it.
// Nothing is logged and nothing is sent to the module on failure. `agents` is shared so that it
// outlives the connection. `beforeClose` (may be empty) runs just before the socket is closed.
boost::asio::awaitable<Status> ServeConnection(Socket socket, std::shared_ptr<AgentLookup> agents,
                                               std::function<void()> beforeClose = {});

}  // namespace agent::server
