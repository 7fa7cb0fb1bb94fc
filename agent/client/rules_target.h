#pragma once

// What the rule update loop needs of the project router: hand over new rules, and count them.
// The project router implements it; tests substitute a double.

#include <cstdint>
#include <string_view>

#include "agent/libmavlen/api.h"
#include "agent/result.h"

namespace agent::client {

class RulesTarget {
 public:
  virtual ~RulesTarget() = default;
  // Replaces the rules with `parsed`, the engine's reading of the text `rules`
  // (libmavlen::ParseRulesMessage, so the text is read once); returns when the new rules are
  // serving. `fromDisk` false asks for `config` and `rules` to be persisted. The new rules serve
  // in any case; the result says why the router is not what it was given (the engine's reason,
  // for example a configuration it could not read). Called by one update at a time.
  virtual Status Update(std::string_view config, std::string_view rules,
                        libmavlen::RulesMessage parsed, bool fromDisk) = 0;
  // Number of rules now serving. Thread-safe.
  virtual uint64_t Len() = 0;
};

}  // namespace agent::client
