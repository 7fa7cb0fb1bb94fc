/*
 * Has the engine parse rules text and keeps the message under one owner until Release passes it
 * on; also fetches the engine's rules version. Texts the engine returns are copied, then freed.
 */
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

RulesMessage& RulesMessage::operator=(RulesMessage&& other) noexcept {
  if (this != &other) {
    mavlen_api_rules_message_drop(handle_);
    // Release empties the other object, so its destructor does not drop this handle too.
    handle_ = other.Release();
  }
  return *this;
}

RulesMessage::~RulesMessage() { mavlen_api_rules_message_drop(handle_); }

MAVLEN_RulesMessage* RulesMessage::Release() {
  MAVLEN_RulesMessage* out = handle_;
  handle_ = nullptr;
  return out;
}

Result<RulesMessage> ParseRulesMessage(std::string_view rules) {
  if (rules.find('\0') != std::string_view::npos) return Error("rules hold a NUL byte");
  // A string_view need not end in a NUL, so the copy supplies the one the C call needs.
  const std::string text(rules);
  char* error = nullptr;
  MAVLEN_RulesMessage* message = mavlen_api_parse_rules_message(text.c_str(), &error);
  if (message == nullptr) {
    std::string reason = error != nullptr ? error : "no reason given by the engine";
    std::free(error);
    return Error("not a rules message: " + reason);
  }
  return RulesMessage(message);
}

}  // namespace agent::libmavlen
