// Action operations of the C interface.

#include "action/ffi.h"

#include <cstring>
#include <exception>
#include <new>
#include <string>

#include <fmt/format.h>

#include "callback_log.h"
#include "ffi_helpers.h"
#include "json/json_writer.h"
#include "kept_storage.h"

using mavlen::ffi::guard;

extern "C" char* mavlen_action_json_serialize(const MAVLEN_Action* action) {
  if (action == nullptr) return nullptr;
  return guard<char*>(nullptr, [&]() -> char* {
    std::string json;
    try {
      json = mavlen::action::to_json(action->action);
    } catch (const std::bad_alloc&) {
      throw;
    } catch (const std::exception& e) {
      mavlen::log_error(fmt::format("Unable to serialize to action: {}", e.what()));
      return nullptr;
    }
    return mavlen::ffi::text_out(json);
  });
}

std::size_t mavlen::action::json_into(const Action& action, char* out, std::size_t capacity) {
  // One writer per thread, reused so that serialising stops allocating once it has grown.
  thread_local mavlen::json::JsonWriter writer;
  writer.clear();
  try {
    write_json(writer, action);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    mavlen::log_error(fmt::format("Unable to serialize to action: {}", e.what()));
    return 0;
  }
  const std::string& json = writer.text();
  const std::size_t length = json.size();
  if (!mavlen::ffi::text_out_allowed(json)) return 0;
  if (length < capacity) {
    std::memcpy(out, json.data(), length);
    out[length] = '\0';
  }
  // An action far larger than usual would otherwise keep its storage in this thread for good.
  if (length > mavlen::kKeptStorageBytes && length < capacity) writer = mavlen::json::JsonWriter();
  return length;
}

extern "C" size_t mavlen_action_json_serialize_into(const MAVLEN_Action* action, char* out,
                                                    size_t capacity) {
  if (action == nullptr) return 0;
  return guard<std::size_t>(
      0, [&] { return mavlen::action::json_into(action->action, out, capacity); });
}

extern "C" MAVLEN_Action* mavlen_action_json_deserialize(const char* json) {
  return guard<MAVLEN_Action*>(nullptr, [&]() -> MAVLEN_Action* {
    auto text = mavlen::ffi::text_in(json);
    if (!text) return nullptr;
    auto action = mavlen::action::parse_action(*text);
    if (!action) {
      mavlen::log_error(
          fmt::format("Unable to deserialize \"{}\" to action: {}", *text, action.error().text()));
      return nullptr;
    }
    return new MAVLEN_Action{std::move(action).value()};
  });
}

extern "C" uint16_t mavlen_action_get_status_code(MAVLEN_Action* action,
                                                  uint16_t response_status_code) {
  if (action == nullptr) return 0;
  return guard<uint16_t>(
      0, [&] { return mavlen::action::status_code_for(action->action, response_status_code); });
}

extern "C" void mavlen_action_drop(MAVLEN_Action* action) { delete action; }
