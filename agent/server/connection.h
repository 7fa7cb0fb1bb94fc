#pragma once

// One module connection, from acceptance to close.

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
  // creating the agent takes. Never returns null.
  virtual boost::asio::awaitable<std::shared_ptr<CommandAgent>> GetRunningAgentAsync(
      std::string key) = 0;
};

// Serves frames on `socket` one after the other until a step fails, then closes the socket.
// Answers go out in frame order, flushed once per frame. Returns the error that ended the
// connection (a clean close by the module between two frames ends with
// "read protocol version: EOF"); callers are free to ignore it. Nothing is logged and nothing is
// sent to the module on failure. `agents` is shared so that it outlives the connection.
boost::asio::awaitable<Status> HandleClient(Socket socket, std::shared_ptr<AgentLookup> agents);

}  // namespace agent::server
