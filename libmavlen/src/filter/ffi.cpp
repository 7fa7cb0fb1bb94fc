// Response filter operations of the C interface: header filtering and the streaming body filter.

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "action/ffi.h"
#include "ffi_helpers.h"
#include "filter/filter_body.h"
#include "filter/filter_header.h"
#include "kept_storage.h"

using mavlen::ffi::guard;

// The handle owns its filter by value. Both close and drop delete it, so a handle goes to one of
// them, once.
struct MAVLEN_FilterBodyAction {
  mavlen::filter::FilterBodyAction filter;
};

namespace {

// Filters `headers` with the action's header filters into a list this thread keeps from call to
// call (the texts of the previous call's fields are overwritten in place, so a usual response's
// headers cost no allocation here), hands the filtered list to `use`, and lets go of the list's
// storage afterwards when one response with far larger headers than usual grew it past the bound.
template <class Use>
void with_filtered_headers(MAVLEN_Action* action, const MAVLEN_HeaderMap* headers,
                           uint16_t response_status_code, bool add_rule_ids, Use&& use) {
  // One list per thread: `use` must not lead back here on the same thread, because the nested call
  // would overwrite the list being read.
  thread_local mavlen::filter::HeaderList list;
  std::size_t bytes = mavlen::ffi::header_list_in(headers, list);
  mavlen::filter::filter_headers_in_place(action->action, list, response_status_code, add_rule_ids);
  // Adds the filtered size to the size read: large headers that the filters removed have still
  // grown the list's storage, which the filtered size alone would not show.
  for (const auto& field : list) bytes += field.name.size() + field.value.size();
  struct Bound {
    std::size_t bytes;
    // As a destructor this runs after `use`, even when `use` throws. Swapping with an empty list
    // gives the storage back, where clear() would keep the capacity.
    ~Bound() {
      if (bytes > mavlen::kKeptStorageBytes) mavlen::filter::HeaderList().swap(list);
    }
  } bound{bytes};
  use(static_cast<const mavlen::filter::HeaderList&>(list));
}

}  // namespace

extern "C" MAVLEN_HeaderMap* mavlen_action_header_filter_filter(MAVLEN_Action* action,
                                                                MAVLEN_HeaderMap* headers,
                                                                uint16_t response_status_code,
                                                                bool add_rule_ids) {
  // Without an action the caller gets its own list back, not a copy, so it must be released only
  // once. With an action the result is a new list and `headers` is left to the caller.
  if (action == nullptr) return headers;
  // Null stands both for a logged exception and for a result without fields.
  return guard<MAVLEN_HeaderMap*>(nullptr, [&]() -> MAVLEN_HeaderMap* {
    thread_local std::vector<mavlen::ffi::HeaderField> fields;
    MAVLEN_HeaderMap* out = nullptr;
    with_filtered_headers(action, headers, response_status_code, add_rule_ids,
                          [&](const mavlen::filter::HeaderList& list) {
                            // The fields are views into the filtered list, which may be released
                            // as soon as this lambda returns, so the copy in `out` has to be made
                            // here. Views left from the previous call are stale and are dropped
                            // first.
                            fields.clear();
                            for (const auto& field : list)
                              fields.push_back({field.name, field.value});
                            out = mavlen::ffi::headers_out(fields);
                          });
    // capacity() counts elements, hence the byte bound divided by the size of one field.
    if (fields.capacity() > mavlen::kKeptStorageBytes / sizeof(mavlen::ffi::HeaderField)) {
      std::vector<mavlen::ffi::HeaderField>().swap(fields);
    }
    return out;
  });
}

extern "C" void mavlen_action_header_filter_visit(MAVLEN_Action* action,
                                                  const MAVLEN_HeaderMap* headers,
                                                  uint16_t response_status_code, bool add_rule_ids,
                                                  MAVLEN_HeaderVisitor visit, void* user_data) {
  if (action == nullptr) {
    // Unfiltered fields go out in list order and without the UTF-8 check, unlike the filtered ones
    // below, which go out last to first.
    for (const MAVLEN_HeaderMap* node = headers; node != nullptr && visit != nullptr;
         node = node->next) {
      if (node->name == nullptr || node->value == nullptr) continue;
      visit(node->name, std::strlen(node->name), node->value, std::strlen(node->value), user_data);
    }
    return;
  }
  // An exception on the way is logged and ends the visits; those already made stand.
  mavlen::ffi::guard_void([&] {
    with_filtered_headers(action, headers, response_status_code, add_rule_ids,
                          [&](const mavlen::filter::HeaderList& list) {
                            // The order and the checks of headers_out, which puts each field in
                            // front of its list.
                            for (auto it = list.rbegin(); it != list.rend(); ++it) {
                              if (!mavlen::ffi::text_out_allowed(it->name) ||
                                  !mavlen::ffi::text_out_allowed(it->value)) {
                                continue;
                              }
                              // Tested only here, so that a null visitor still gets the filtering
                              // and the logging of refused texts.
                              if (visit != nullptr) {
                                // The pointers lead into this thread's list: a visitor that needs
                                // the texts after it returns must copy them.
                                visit(it->name.data(), it->name.size(), it->value.data(),
                                      it->value.size(), user_data);
                              }
                            }
                          });
  });
}

extern "C" MAVLEN_FilterBodyAction* mavlen_action_body_filter_create(
    MAVLEN_Action* action, uint16_t response_status_code) {
  if (action == nullptr) return nullptr;
  return guard<MAVLEN_FilterBodyAction*>(nullptr, [&]() -> MAVLEN_FilterBodyAction* {
    // Marks the rules matching the status code as applied on the action, even when none of them
    // yields a usable body action and the result is null.
    auto filter = mavlen::filter::FilterBodyAction::create(action->action, response_status_code);
    if (!filter) return nullptr;
    return new MAVLEN_FilterBodyAction{std::move(*filter)};
  });
}

extern "C" MAVLEN_Buffer mavlen_action_body_filter_filter(MAVLEN_FilterBodyAction* filter,
                                                          MAVLEN_Buffer chunk) {
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data),
                               chunk.data == nullptr ? 0 : static_cast<std::size_t>(chunk.len));
  // Without a filter the caller receives a copy and `chunk` is not freed; with one, `chunk` is
  // taken over and freed below.
  if (filter == nullptr) return mavlen::ffi::buffer_out(bytes);
  // An empty result is no sign of the end or of failure: the filter may be holding the whole chunk
  // until more input comes.
  MAVLEN_Buffer out = guard<MAVLEN_Buffer>(MAVLEN_Buffer{nullptr, 0}, [&] {
    return mavlen::ffi::buffer_out(filter->filter.filter_bytes(bytes));
  });
  // Freed only now, since `bytes` points into it while the filter runs. The data must therefore
  // come from malloc.
  std::free(chunk.data);
  return out;
}

extern "C" MAVLEN_Buffer mavlen_action_body_filter_close(MAVLEN_FilterBodyAction* filter) {
  if (filter == nullptr) return MAVLEN_Buffer{nullptr, 0};
  MAVLEN_Buffer out = guard<MAVLEN_Buffer>(MAVLEN_Buffer{nullptr, 0}, [&] {
    // Returns what was still held, unchanged: open buffers, then the unfinished token, then a cut
    // UTF-8 sequence.
    return mavlen::ffi::buffer_out(filter->filter.end_body());
  });
  // Stands outside the guard, so the handle is gone even when end_body failed, and must not be
  // used or dropped afterwards.
  delete filter;
  return out;
}

// Discards whatever the filter still holds, so a body that is to be delivered in full ends with
// close instead. A null handle is ignored.
extern "C" void mavlen_action_body_filter_drop(MAVLEN_FilterBodyAction* filter) { delete filter; }
