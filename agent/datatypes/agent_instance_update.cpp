/*
 * Pairs each JSON key with its member once per record, in a template whose Self can be the const
 * or the mutable type, so writing and reading can share a single list. The update record hands its
 * features and project to the visitor as fields of their own record types.
 */
#include "agent/datatypes/agent_instance_update.h"

#include "agent/datatypes/record_json.h"

namespace agent::datatypes {

template <typename Visit, RecordOf<AgentInstanceProject> Self>
void VisitJsonFields(Visit& visit, Self& p) {
  visit("@id", p.ID);
  visit("name", p.Name);
  // The key says "rule" where the member says "Rules"; the string is the name in the JSON, so
  // renaming the member must leave it alone.
  visit("ruleUpdatedAgo", p.RulesUpdatedAgo);
  visit("rulesHash", p.RulesHash);
  visit("routerConfiguration", p.RouterConfig);
}

template <typename Visit, RecordOf<AgentInstanceUpdateFeatures> Self>
void VisitJsonFields(Visit& visit, Self& f) {
  visit("flushInterval", f.FlushInterval);
  visit("updateInterval", f.UpdateInterval);
}

template <typename Visit, RecordOf<AgentInstanceUpdate> Self>
void VisitJsonFields(Visit& visit, Self& u) {
  visit("id", u.ID);
  visit("features", u.Features);
  visit("logging", u.Logging);
  visit("project", u.Project);
  visit("live", u.Live);
}

std::string ToJson(const AgentInstanceProject& p) { return WriteRecordJson(p); }
std::string ToJson(const AgentInstanceUpdateFeatures& f) { return WriteRecordJson(f); }
std::string ToJson(const AgentInstanceUpdate& u) { return WriteRecordJson(u); }

Result<AgentInstanceProject> ParseAgentInstanceProject(std::string_view json) {
  return ReadRecordJson<AgentInstanceProject>(json);
}

Result<AgentInstanceUpdate> ParseAgentInstanceUpdate(std::string_view json) {
  return ReadRecordJson<AgentInstanceUpdate>(json);
}

}  // namespace agent::datatypes
