#pragma once

// The management API as the rule update loop and the log harvester see it. `Api` (api.h) talks to
// the real service; tests substitute a double.
//
// Every operation is a coroutine: the caller's task is suspended while the API answers, and no
// thread is held meanwhile (the real client's transfers run on a shared HttpTransport). The
// arguments are taken by value, so they live as long as the call.
//
// Thread safety: implementations must accept calls from several tasks at once (the update loop
// and the harvester of one agent share one instance).

#include <string>

#include <boost/asio/awaitable.hpp>

#include "agent/datatypes/agent_instance_update.h"
#include "agent/datatypes/flush_request.h"
#include "agent/datatypes/instance_update.h"
#include "agent/result.h"

namespace agent::client {

template <typename T>
using Async = boost::asio::awaitable<T>;

class ApiInterface {
 public:
  virtual ~ApiInterface() = default;

  // Reports the end of the instance update `id`.
  virtual Async<Result<datatypes::InstanceUpdateCompletedAck>> CompleteInstanceUpdate(
      std::string id, datatypes::InstanceUpdateCompleted completed) = 0;
  // Sends one log batch; success only when the API answers 204.
  virtual Async<Status> FlushLogs(datatypes::FlushRequest request) = 0;
  virtual Async<Result<datatypes::AgentInstanceProject>> GetProject() = 0;
  // Returns the rules JSON unchanged (possibly empty).
  virtual Async<Result<std::string>> GetRules(bool live) = 0;
  // Announces an instance update. The implementation fills `Config` itself. A refusal of the
  // API (an answer 400 to 499) carries that status as the error's code.
  virtual Async<Result<datatypes::AgentInstanceUpdate>> StartInstanceUpdate(
      datatypes::InstanceUpdateStart start) = 0;
};

}  // namespace agent::client
