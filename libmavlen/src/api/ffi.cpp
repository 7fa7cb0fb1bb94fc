// API operations of the C interface: the rule API version and the rules message.

#include "api/ffi.h"

#include "api/rule_json.h"
#include "callback_log.h"
#include "ffi_helpers.h"

extern "C" char* mavlen_api_get_rule_api_version(void) {
  return mavlen::ffi::text_out(mavlen::api::kRuleApiVersion);
}

extern "C" MAVLEN_RulesMessage* mavlen_api_create_rules_message_from_json(const char* json) {
  return mavlen::ffi::guard<MAVLEN_RulesMessage*>(nullptr, [&]() -> MAVLEN_RulesMessage* {
    auto text = mavlen::ffi::text_in(json);
    if (!text) return nullptr;
    auto message = mavlen::api::parse_rules_message(*text);
    if (!message) {
      mavlen::log_error(message.error());
      return nullptr;
    }
    return new MAVLEN_RulesMessage{std::move(message).value()};
  });
}

extern "C" void mavlen_api_rules_message_drop(MAVLEN_RulesMessage* message) { delete message; }
