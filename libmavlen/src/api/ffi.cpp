// API operations of the C interface: the rule API version, the rules message and the request
// log entry.

#include "api/ffi.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "action/ffi.h"
#include "api/log.h"
#include "api/rule_json.h"
#include "callback_log.h"
#include "ffi_helpers.h"
#include "http/ffi.h"
#include "json/json_writer.h"
#include "kept_storage.h"

// Lets C callers turn JSON rule messages into owned handles and render a request, its response and
// the applied action as a JSON log entry. The two parsing entry points share one parser and differ
// in where a failure goes: to the log, or to a text handed back to the caller. The two log entry
// points share one per-thread writer and differ in whether the text is returned as a string or
// copied into the caller's buffer. Fallible work runs inside guard, whose first argument is the
// result a C caller sees on failure.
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

// Reports a parse failure through error instead of logging it; error may be null when the caller
// only needs the result.
extern "C" MAVLEN_RulesMessage* mavlen_api_parse_rules_message(const char* json, char** error) {
  // Cleared before any work, so after a success the caller finds null rather than a stale pointer.
  if (error != nullptr) *error = nullptr;
  // Declared outside the guarded lambda so that the reason outlives it and can be read once guard
  // has returned.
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

// Frees a handle that either parsing function made with new; null is a no-op, and a second drop of
// the same handle is not allowed.
extern "C" void mavlen_api_rules_message_drop(MAVLEN_RulesMessage* message) { delete message; }

namespace {

// Writes the log entry into this thread's writer (kept from entry to entry, so that its text
// stops growing from empty every time; one far larger than usual is let go by the caller) and
// returns it; null when the request is null.
const mavlen::json::JsonWriter* write_log_entry(const MAVLEN_Request* request,
                                                uint16_t response_status_code,
                                                const MAVLEN_HeaderMap* response_headers,
                                                const MAVLEN_Action* action, const char* proxy_name,
                                                uint64_t time_ms, const char* client_ip) {
  thread_local std::vector<mavlen::api::LogHeader> headers;
  thread_local mavlen::json::JsonWriter writer;
  // Trimming waits for the next entry on this thread, because the caller still reads the previous
  // text after this function returns.
  if (writer.text().capacity() > mavlen::kKeptStorageBytes) writer = mavlen::json::JsonWriter();
  // capacity() counts elements, so the byte limit is divided by the element size. The swap gives
  // the storage back, which clear() would not.
  if (headers.capacity() > mavlen::kKeptStorageBytes / sizeof(mavlen::api::LogHeader)) {
    std::vector<mavlen::api::LogHeader>().swap(headers);
  }
  headers.clear();
  mavlen::ffi::for_each_header_in(response_headers, [&](const mavlen::ffi::HeaderField& field) {
    headers.push_back({field.name, field.value});
  });
  // A null name and one that text_in yields nothing for both end as empty text below, so neither
  // stops the entry from being written.
  const auto proxy = proxy_name == nullptr ? std::nullopt : mavlen::ffi::text_in(proxy_name);
  const auto ip = client_ip == nullptr ? std::nullopt : mavlen::ffi::text_in(client_ip);
  writer.clear();
  mavlen::api::write_log_json(writer, request->request, response_status_code, headers,
                              action == nullptr ? nullptr : &action->action,
                              proxy.value_or(std::string_view("")), time_ms,
                              ip.value_or(std::string_view("")));
  // Points at thread-local storage: read it on this thread, before the next entry overwrites it.
  return &writer;
}

}  // namespace

extern "C" char* mavlen_api_create_log_in_json(const MAVLEN_Request* request,
                                               uint16_t response_status_code,
                                               const MAVLEN_HeaderMap* response_headers,
                                               const MAVLEN_Action* action, const char* proxy_name,
                                               uint64_t time_ms, const char* client_ip) {
  // Null must be answered here, as write_log_entry dereferences the request.
  if (request == nullptr) return nullptr;
  return mavlen::ffi::guard<char*>(nullptr, [&]() -> char* {
    const auto* writer = write_log_entry(request, response_status_code, response_headers, action,
                                         proxy_name, time_ms, client_ip);
    return mavlen::ffi::text_out(writer->text());
  });
}

extern "C" size_t mavlen_api_create_log_in_json_into(
    const MAVLEN_Request* request, uint16_t response_status_code,
    const MAVLEN_HeaderMap* response_headers, const MAVLEN_Action* action, const char* proxy_name,
    uint64_t time_ms, const char* client_ip, char* out, size_t capacity) {
  if (request == nullptr) return 0;
  return mavlen::ffi::guard<size_t>(0, [&]() -> size_t {
    const auto* writer = write_log_entry(request, response_status_code, response_headers, action,
                                         proxy_name, time_ms, client_ip);
    const std::string& text = writer->text();
    // Checked before the size, so refused text gives 0 even to a call that only measures.
    if (!mavlen::ffi::text_out_allowed(text)) return 0;
    // Strictly less, to leave room for the NUL: 100 bytes of text need a capacity of 101. With
    // 100, out stays untouched and 100 is returned, so a result not below capacity means nothing
    // was written. A capacity of 0 therefore just measures.
    if (text.size() < capacity) {
      std::memcpy(out, text.data(), text.size());
      out[text.size()] = '\0';
    }
    return text.size();
  });
}
