#pragma once

// What the rule update loop needs of the project router: hand over new rules, and count them.
// The project router implements it; tests substitute a double.

#include <cstdint>
#include <string_view>

namespace agent::client {

class RulesTarget {
 public:
  virtual ~RulesTarget() = default;
  // Replaces the rules; returns when the new rules are serving. `fromDisk` false asks for them to
  // be persisted. Called by one update at a time.
  virtual void Update(std::string_view config, std::string_view rules, bool fromDisk) = 0;
  // Number of rules now serving. Thread-safe.
  virtual uint64_t Len() = 0;
};

}  // namespace agent::client
