#pragma once

// The management API as the rule update loop and the log harvester see it. `Api` (api.h) talks to
// the real service; tests substitute a double.
//
// Thread safety: implementations must accept calls from several threads at once (the update loop
// and the harvester of one agent share one instance). Every call may block its caller for the
// length of one HTTP exchange.

#include <string>

#include "agent/datatypes/agent_instance_update.h"
#include "agent/datatypes/flush_request.h"
#include "agent/datatypes/instance_update.h"
#include "agent/result.h"

namespace agent::client {

class ApiInterface {
 public:
  virtual ~ApiInterface() = default;

  // Reports the end of the instance update `id`.
  virtual Result<datatypes::InstanceUpdateCompletedAck> CompleteInstanceUpdate(
      const std::string& id, const datatypes::InstanceUpdateCompleted& completed) = 0;
  // Sends one log batch; success only when the API answers 204.
  virtual Status FlushLogs(const datatypes::FlushRequest& request) = 0;
  virtual Result<datatypes::AgentInstanceProject> GetProject() = 0;
  // Returns the rules JSON unchanged (possibly empty).
  virtual Result<std::string> GetRules(bool live) = 0;
  // Announces an instance update. The implementation fills `Config` itself.
  virtual Result<datatypes::AgentInstanceUpdate> StartInstanceUpdate(
      const datatypes::InstanceUpdateStart& start) = 0;
};

}  // namespace agent::client
