// API operations of the C interface: the rule API version, the rules message and the request
// log entry.

#include "api/ffi.h"

#include <string>
#include <string_view>

#include "action/ffi.h"
#include "api/log.h"
#include "api/rule_json.h"
#include "callback_log.h"
#include "ffi_helpers.h"
#include "http/ffi.h"
#include "json/json_writer.h"
#include "kept_storage.h"

extern "C" char* mavlen_api_get_rule_api_version(void) {
  return mavlen::ffi::text_out(mavlen::api::kRuleApiVersion);
}

extern "C" MAVLEN_RulesMessage* mavlen_api_create_rules_message_from_json(const char* json) {
  return mavlen::ffi::guard<MAVLEN_RulesMessage*>(nullptr, [&]() -> MAVLEN_RulesMessage* {
    auto text = mavlen::ffi::text_in(json);
    if (!text) return nullptr;
    auto message = mavlen::api::parse_rules_message(*text);
    if (!message) {
      mavlen::log_error(message.error().text());
      return nullptr;
    }
    return new MAVLEN_RulesMessage{std::move(message).value()};
  });
}

extern "C" MAVLEN_RulesMessage* mavlen_api_parse_rules_message(const char* json, char** error) {
  if (error != nullptr) *error = nullptr;
  std::string failure;
  auto* out = mavlen::ffi::guard<MAVLEN_RulesMessage*>(nullptr, [&]() -> MAVLEN_RulesMessage* {
    if (json == nullptr) {
      failure = "no text";
      return nullptr;
    }
    const std::string_view text(json);
    if (auto at = mavlen::ffi::utf8_error_offset(text)) {
      failure = "not UTF-8 text: invalid byte at offset " + std::to_string(*at);
      return nullptr;
    }
    auto message = mavlen::api::parse_rules_message(text);
    if (!message) {
      failure = message.error().text();
      return nullptr;
    }
    return new MAVLEN_RulesMessage{std::move(message).value()};
  });
  if (out == nullptr && error != nullptr) {
    // guard logged an internal failure without telling us why; say so rather than nothing.
    *error = mavlen::ffi::error_out(failure.empty() ? "internal error" : failure);
  }
  return out;
}

extern "C" void mavlen_api_rules_message_drop(MAVLEN_RulesMessage* message) { delete message; }

extern "C" char* mavlen_api_create_log_in_json(const MAVLEN_Request* request,
                                               uint16_t response_status_code,
                                               const MAVLEN_HeaderMap* response_headers,
                                               const MAVLEN_Action* action, const char* proxy_name,
                                               uint64_t time_ms, const char* client_ip) {
  if (request == nullptr) return nullptr;
  return mavlen::ffi::guard<char*>(nullptr, [&]() -> char* {
    // Kept per thread from entry to entry (see header_list_in), unless one grew it past the bound.
    thread_local mavlen::filter::HeaderList headers;
    const std::size_t bytes = mavlen::ffi::header_list_in(response_headers, headers);
    struct Bound {
      mavlen::filter::HeaderList& list;
      std::size_t bytes;
      ~Bound() {
        if (bytes > mavlen::kKeptStorageBytes) mavlen::filter::HeaderList().swap(list);
      }
    } bound{headers, bytes};
    const auto proxy = proxy_name == nullptr ? std::nullopt : mavlen::ffi::text_in(proxy_name);
    const auto ip = client_ip == nullptr ? std::nullopt : mavlen::ffi::text_in(client_ip);
    const mavlen::api::Log log = mavlen::api::create_log(
        request->request, response_status_code, headers,
        action == nullptr ? nullptr : &action->action, proxy.value_or(std::string_view()), time_ms,
        ip.value_or(std::string_view()));
    // Written through a per-thread writer (what create_log_in_json writes), so that the text
    // stops growing from empty on every entry; one far larger than usual is not kept.
    thread_local mavlen::json::JsonWriter writer;
    writer.clear();
    mavlen::api::write_json(writer, log);
    char* out = mavlen::ffi::text_out(writer.text());
    if (writer.text().capacity() > mavlen::kKeptStorageBytes) writer = mavlen::json::JsonWriter();
    return out;
  });
}
