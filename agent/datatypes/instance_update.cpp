/*
 * Converts the three handshake bodies to and from JSON, each through one list of key and member
 * pairs that fits const and mutable records alike. The order of the visit calls is the order of
 * the written fields, so moving a line changes the JSON text.
 */
#include "agent/datatypes/instance_update.h"

#include "agent/datatypes/record_json.h"

namespace agent::datatypes {

template <typename Visit, RecordOf<InstanceUpdateStart> Self>
void VisitJsonFields(Visit& visit, Self& s) {
  visit("name", s.Name);
  // A false flag leaves no trace in the text, and a reader that misses the key keeps the default
  // false, so the value survives a round trip.
  visit("misconfigured", s.Misconfigured, FieldWrite::kOmitWhenFalse);
  visit("config", s.Config);
}

template <typename Visit, RecordOf<InstanceUpdateCompleted> Self>
void VisitJsonFields(Visit& visit, Self& c) {
  visit("status", c.Status);
  visit("message", c.Message);
  visit("agentDuration", c.AgentDuration);
  visit("rulesCount", c.RulesCount);
  visit("rulesHash", c.RulesHash);
}

template <typename Visit, RecordOf<InstanceUpdateCompletedAck> Self>
void VisitJsonFields(Visit& visit, Self& a) {
  visit("completedAt", a.CompletedAt);
}

std::string ToJson(const InstanceUpdateStart& s) { return WriteRecordJson(s); }
std::string ToJson(const InstanceUpdateCompleted& c) { return WriteRecordJson(c); }
std::string ToJson(const InstanceUpdateCompletedAck& a) { return WriteRecordJson(a); }

Result<InstanceUpdateStart> ParseInstanceUpdateStart(std::string_view json) {
  return ReadRecordJson<InstanceUpdateStart>(json);
}

Result<InstanceUpdateCompleted> ParseInstanceUpdateCompleted(std::string_view json) {
  return ReadRecordJson<InstanceUpdateCompleted>(json);
}

Result<InstanceUpdateCompletedAck> ParseInstanceUpdateCompletedAck(std::string_view json) {
  return ReadRecordJson<InstanceUpdateCompletedAck>(json);
}

}  // namespace agent::datatypes
