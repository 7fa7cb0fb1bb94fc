// Action operations of the C interface.

#include "action/ffi.h"

#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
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

namespace {

// Handles released by mavlen_action_drop, for the next actions built: the proxy builds an action
// for every request and drops it at the end of the response, often on another thread, so the
// handles are shared between threads.
struct KeptHandles {
  base::Mutex mutex;
  std::vector<MAVLEN_Action*> handles GUARDED_BY(mutex);
};

// Never destroyed: actions may be dropped while the process's statics are being destroyed.
KeptHandles& kept_handles() {
  static KeptHandles* kept = new KeptHandles;
  return *kept;
}

std::size_t text_bytes(const std::string& text) { return text.capacity(); }
std::size_t text_bytes(const std::optional<std::string>& text) {
  return text ? text->capacity() : 0;
}

// The heap storage an action holds, roughly: what keeping its handle keeps.
std::size_t storage_bytes(const mavlen::action::Action& action) {
  std::size_t bytes =
      action.header_filters.capacity() * sizeof(mavlen::action::HeaderFilterAction) +
      action.body_filters.capacity() * sizeof(mavlen::action::BodyFilterAction) +
      action.rule_ids.capacity() * sizeof(std::string);
  if (action.status_code_update) {
    const mavlen::action::StatusCodeUpdate& update = *action.status_code_update;
    bytes += update.on_response_status_codes.capacity() * sizeof(std::uint16_t) +
             text_bytes(update.rule_id) + text_bytes(update.fallback_rule_id);
  }
  for (const auto& filter : action.header_filters) {
    bytes += text_bytes(filter.filter.action) + text_bytes(filter.filter.header) +
             text_bytes(filter.filter.value) + text_bytes(filter.rule_id) +
             filter.on_response_status_codes.capacity() * sizeof(std::uint16_t);
  }
  for (const auto& filter : action.body_filters) {
    bytes += text_bytes(filter.filter.action) + text_bytes(filter.filter.value) +
             text_bytes(filter.filter.css_selector) + text_bytes(filter.rule_id) +
             filter.on_response_status_codes.capacity() * sizeof(std::uint16_t) +
             filter.filter.element_tree.capacity() * sizeof(std::string);
    for (const std::string& element : filter.filter.element_tree) bytes += text_bytes(element);
  }
  for (const std::string& id : action.rule_ids) bytes += text_bytes(id);
  if (action.rules_applied) {
    for (const std::string& id : *action.rules_applied) bytes += 64 + text_bytes(id);
  }
  return bytes;
}

}  // namespace

MAVLEN_Action* mavlen::action::reused_handle() {
  KeptHandles& kept = kept_handles();
  {
    base::MutexLock lock(kept.mutex);
    if (!kept.handles.empty()) {
      MAVLEN_Action* handle = kept.handles.back();
      kept.handles.pop_back();
      return handle;
    }
  }
  return new MAVLEN_Action{};
}

void mavlen::action::release_handle(MAVLEN_Action* handle) {
  if (handle == nullptr) return;
  if (storage_bytes(handle->action) <= mavlen::kKeptStorageBytes) {
    // The set of rules applied is the one part a build does not reuse: free it outside the lock.
    handle->action.rules_applied.reset();
    KeptHandles& kept = kept_handles();
    base::MutexLock lock(kept.mutex);
    if (kept.handles.size() < kKeptHandles) {
      if (kept.handles.capacity() == 0) kept.handles.reserve(kKeptHandles);
      kept.handles.push_back(handle);
      return;
    }
  }
  delete handle;
}

extern "C" void mavlen_action_drop(MAVLEN_Action* action) {
  mavlen::action::release_handle(action);
}
