#pragma once

// What `mavlen-rules check` finds wrong with rules: every reason a rule of a rules message cannot
// be used as its author meant, found the way the agent compiles the rule.

#include <string>
#include <vector>

#include "api/rule.h"

namespace tools::rules {

struct RuleProblem {
  std::string rule_id;
  std::string message;  // one sentence, without the rule id
};

// The problems of `rule` compiled with `config`, in this order: patterns that do not compile
// (host, path and query, each match_regex header condition, with RE2's reason), header conditions
// the compilation dropped (with the reason), markers that occur nowhere in the source. Empty
// when the rule is usable.
std::vector<RuleProblem> check_rule(const mavlen::api::Rule& rule,
                                    const mavlen::api::RouterConfig& config);

}  // namespace tools::rules
