#pragma once

// The management API's answer to the start of an instance update, and the project record inside
// it. Plain values; copy freely.
//
// Readers ignore unknown keys, reject a key given twice, and leave missing or null fields at their
// zero value. Writers emit every field, in declaration order.

#include <cstdint>
#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::datatypes {

struct AgentInstanceProject {
  std::string ID;                // "@id"
  std::string Name;              // "name"
  uint64_t RulesUpdatedAgo = 0;  // "ruleUpdatedAgo", seconds
  std::string RulesHash;         // "rulesHash"
  std::string RouterConfig;      // "routerConfiguration", a JSON document carried as a string

  bool operator==(const AgentInstanceProject&) const = default;
};

struct AgentInstanceUpdateFeatures {
  uint64_t FlushInterval = 0;   // "flushInterval", seconds
  uint64_t UpdateInterval = 0;  // "updateInterval", seconds

  bool operator==(const AgentInstanceUpdateFeatures&) const = default;
};

struct AgentInstanceUpdate {
  std::string ID;                        // "id"
  AgentInstanceUpdateFeatures Features;  // "features"
  bool Logging = false;                  // "logging"
  AgentInstanceProject Project;          // "project"
  bool Live = false;                     // "live"

  bool operator==(const AgentInstanceUpdate&) const = default;
};

std::string ToJson(const AgentInstanceProject& project);
std::string ToJson(const AgentInstanceUpdateFeatures& features);
std::string ToJson(const AgentInstanceUpdate& update);

Result<AgentInstanceProject> ParseAgentInstanceProject(std::string_view json);
Result<AgentInstanceUpdate> ParseAgentInstanceUpdate(std::string_view json);

}  // namespace agent::datatypes
