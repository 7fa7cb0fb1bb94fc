#include <cstdlib>
#include <cstring>

#include "callback_log.h"
#include "http/request.h"
#include "mavlen/mavlen.h"

namespace {
// The rule model version this engine speaks; sent to the management API with rule downloads.
constexpr char kRuleApiVersion[] = "2.0.0";
}  // namespace

extern "C" char* mavlen_api_get_rule_api_version(void) {
  char* text = static_cast<char*>(std::malloc(sizeof kRuleApiVersion));
  if (text == nullptr) std::abort();
  std::memcpy(text, kRuleApiVersion, sizeof kRuleApiVersion);
  return text;
}

extern "C" void mavlen_set_log_callback(MAVLEN_LogCallback callback, void* user_data) {
  mavlen::set_log_callback(callback, user_data);
  // Engine parts that log without depending on the log facility get it on the first call.
  mavlen::http::set_error_log_sink(&mavlen::log_error);
}
