#include "agent/datatypes/agent_instance_update.h"

#include "agent/datatypes/json.h"
#include "agent/datatypes/json_reader.h"

namespace agent::datatypes {
namespace {

FieldVisitor ProjectFields(AgentInstanceProject& p) {
  return [&p](std::string_view key, JsonValue& v) -> Status {
    if (key == "@id") return ReadJsonString(v, p.ID);
    if (key == "name") return ReadJsonString(v, p.Name);
    if (key == "ruleUpdatedAgo") return ReadJsonUint64(v, p.RulesUpdatedAgo);
    if (key == "rulesHash") return ReadJsonString(v, p.RulesHash);
    if (key == "routerConfiguration") return ReadJsonString(v, p.RouterConfig);
    return Status::Ok();
  };
}

FieldVisitor FeatureFields(AgentInstanceUpdateFeatures& f) {
  return [&f](std::string_view key, JsonValue& v) -> Status {
    if (key == "flushInterval") return ReadJsonUint64(v, f.FlushInterval);
    if (key == "updateInterval") return ReadJsonUint64(v, f.UpdateInterval);
    return Status::Ok();
  };
}

}  // namespace

std::string ToJson(const AgentInstanceProject& p) {
  JsonObject o;
  o.String("@id", p.ID);
  o.String("name", p.Name);
  o.Uint("ruleUpdatedAgo", p.RulesUpdatedAgo);
  o.String("rulesHash", p.RulesHash);
  o.String("routerConfiguration", p.RouterConfig);
  return o.Finish();
}

std::string ToJson(const AgentInstanceUpdateFeatures& f) {
  JsonObject o;
  o.Uint("flushInterval", f.FlushInterval);
  o.Uint("updateInterval", f.UpdateInterval);
  return o.Finish();
}

std::string ToJson(const AgentInstanceUpdate& u) {
  JsonObject o;
  o.String("id", u.ID);
  o.Raw("features", ToJson(u.Features));
  o.Bool("logging", u.Logging);
  o.Raw("project", ToJson(u.Project));
  o.Bool("live", u.Live);
  return o.Finish();
}

Result<AgentInstanceProject> ParseAgentInstanceProject(std::string_view json) {
  AgentInstanceProject p;
  Status st = ReadJsonDocument(json, ProjectFields(p));
  if (!st.ok()) return st.error();
  return p;
}

Result<AgentInstanceUpdate> ParseAgentInstanceUpdate(std::string_view json) {
  AgentInstanceUpdate u;
  Status st = ReadJsonDocument(json, [&u](std::string_view key, JsonValue& v) -> Status {
    if (key == "id") return ReadJsonString(v, u.ID);
    if (key == "features") return ReadJsonObject(v, FeatureFields(u.Features));
    if (key == "logging") return ReadJsonBool(v, u.Logging);
    if (key == "project") return ReadJsonObject(v, ProjectFields(u.Project));
    if (key == "live") return ReadJsonBool(v, u.Live);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return u;
}

}  // namespace agent::datatypes
