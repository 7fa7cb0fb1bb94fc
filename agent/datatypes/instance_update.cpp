#include "agent/datatypes/instance_update.h"

#include "agent/datatypes/json.h"
#include "agent/datatypes/json_reader.h"

namespace agent::datatypes {

std::string ToJson(const InstanceUpdateStart& s) {
  JsonObject o;
  o.String("name", s.Name);
  if (s.Misconfigured) o.Bool("misconfigured", true);
  o.String("config", s.Config);
  return o.Finish();
}

std::string ToJson(const InstanceUpdateCompleted& c) {
  JsonObject o;
  o.String("status", c.Status);
  o.String("message", c.Message);
  o.Int("agentDuration", c.AgentDuration);
  o.Int("rulesCount", c.RulesCount);
  o.String("rulesHash", c.RulesHash);
  return o.Finish();
}

std::string ToJson(const InstanceUpdateCompletedAck& a) {
  JsonObject o;
  o.String("completedAt", a.CompletedAt);
  return o.Finish();
}

Result<InstanceUpdateStart> ParseInstanceUpdateStart(std::string_view json) {
  InstanceUpdateStart s;
  Status st = ReadJsonDocument(json, [&s](std::string_view key, JsonValue& v) -> Status {
    if (key == "name") return ReadJsonString(v, s.Name);
    if (key == "misconfigured") return ReadJsonBool(v, s.Misconfigured);
    if (key == "config") return ReadJsonString(v, s.Config);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return s;
}

Result<InstanceUpdateCompleted> ParseInstanceUpdateCompleted(std::string_view json) {
  InstanceUpdateCompleted c;
  Status st = ReadJsonDocument(json, [&c](std::string_view key, JsonValue& v) -> Status {
    if (key == "status") return ReadJsonString(v, c.Status);
    if (key == "message") return ReadJsonString(v, c.Message);
    if (key == "agentDuration") return ReadJsonInt64(v, c.AgentDuration);
    if (key == "rulesCount") return ReadJsonInt64(v, c.RulesCount);
    if (key == "rulesHash") return ReadJsonString(v, c.RulesHash);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return c;
}

Result<InstanceUpdateCompletedAck> ParseInstanceUpdateCompletedAck(std::string_view json) {
  InstanceUpdateCompletedAck a;
  Status st = ReadJsonDocument(json, [&a](std::string_view key, JsonValue& v) -> Status {
    if (key == "completedAt") return ReadJsonString(v, a.CompletedAt);
    return Status::Ok();
  });
  if (!st.ok()) return st.error();
  return a;
}

}  // namespace agent::datatypes
