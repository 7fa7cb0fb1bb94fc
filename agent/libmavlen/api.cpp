#include "agent/libmavlen/api.h"

#include <mavlen/mavlen.h>

#include <cstdlib>

namespace agent::libmavlen {

std::string GetRuleApiVersion() {
  char* text = mavlen_api_get_rule_api_version();
  if (text == nullptr) return {};
  std::string out(text);
  std::free(text);
  return out;
}

Status CheckRulesMessage(std::string_view rules) {
  // The engine reads NUL-terminated text: a rules answer holding a NUL byte cannot be handed to
  // it whole, so it is refused here rather than cut short.
  if (rules.find('\0') != std::string_view::npos) return Error("rules hold a NUL byte");
  const std::string text(rules);
  MAVLEN_RulesMessage* message = mavlen_api_create_rules_message_from_json(text.c_str());
  if (message == nullptr) return Error("not a rules message the engine can read");
  mavlen_api_rules_message_drop(message);
  return Status::Ok();
}

}  // namespace agent::libmavlen
