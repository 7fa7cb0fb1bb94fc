#pragma once

// Request and answer bodies of the instance update handshake with the management API: the start
// request, the completion report and its acknowledgement. Plain values; copy freely.
//
// Readers ignore unknown keys, reject a key given twice, and leave missing or null fields at their
// zero value. Writers emit the fields in declaration order.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::datatypes {

struct InstanceUpdateStart {
  std::string Name;            // "name"
  bool Misconfigured = false;  // "misconfigured", left out of the JSON when false
  std::string Config;          // "config"

  bool operator==(const InstanceUpdateStart&) const = default;
};

struct InstanceUpdateCompleted {
  std::string Status;         // "status": "success" or "fail"
  std::string Message;        // "message"
  int64_t AgentDuration = 0;  // "agentDuration", milliseconds
  int64_t RulesCount = 0;     // "rulesCount"
  std::string RulesHash;      // "rulesHash"

  bool operator==(const InstanceUpdateCompleted&) const = default;
};

struct InstanceUpdateCompletedAck {
  std::string CompletedAt;  // "completedAt", shown unchanged in the log

  bool operator==(const InstanceUpdateCompletedAck&) const = default;
};

std::string ToJson(const InstanceUpdateStart& start);
std::string ToJson(const InstanceUpdateCompleted& completed);
std::string ToJson(const InstanceUpdateCompletedAck& ack);

Result<InstanceUpdateStart> ParseInstanceUpdateStart(std::string_view json);
Result<InstanceUpdateCompleted> ParseInstanceUpdateCompleted(std::string_view json);
Result<InstanceUpdateCompletedAck> ParseInstanceUpdateCompletedAck(std::string_view json);

}  // namespace agent::datatypes
