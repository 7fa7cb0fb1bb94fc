// Trace and impact operations of the C interface. No exception leaves any of them: ffi::guard
// turns one into a logged error and the null result.

#include "router/ffi.h"

#include <memory>
#include <utility>

#include "callback_log.h"
#include "ffi_helpers.h"
#include "http/ffi.h"
#include "json/json_writer.h"
#include "mavlen/mavlen.h"

using mavlen::ffi::guard;

// The trace goes into a new heap record that the caller owns until
// mavlen_api_trace_serialize_and_drop takes it back. Null means a null argument or a logged
// failure.
extern "C" MAVLEN_RouterTrace* mavlen_router_trace(MAVLEN_Router_Rule* router,
                                                   const MAVLEN_Request* request) {
  if (router == nullptr || request == nullptr) return nullptr;
  return guard<MAVLEN_RouterTrace*>(
      nullptr, [&] { return new MAVLEN_RouterTrace{router->router->trace(request->request)}; });
}

// Null means a null argument or a failure, while a run in which no example could be built gives a
// non-null record with an empty list. `impact` is only read, so the caller still has to drop it.
extern "C" MAVLEN_Vec_ImpactResultItem* mavlen_router_impact(MAVLEN_Router_Rule* router,
                                                             const MAVLEN_Impact* impact) {
  if (router == nullptr || impact == nullptr) return nullptr;
  return guard<MAVLEN_Vec_ImpactResultItem*>(nullptr, [&] {
    return new MAVLEN_Vec_ImpactResultItem{mavlen::router::impact(*router->router, impact->impact)};
  });
}

extern "C" char* mavlen_api_trace_serialize_and_drop(MAVLEN_RouterTrace* trace) {
  // Ownership is taken before any other step, so the trace is freed on every path, a throwing
  // serialisation included. The handle is dead after this call even when the result is null.
  std::unique_ptr<MAVLEN_RouterTrace> owned(trace);
  if (!owned) return nullptr;
  return guard<char*>(nullptr,
                      [&] { return mavlen::ffi::text_out(mavlen::json::to_json(owned->trace)); });
}

extern "C" MAVLEN_Impact* mavlen_api_impact_deserialize(const char* json) {
  // The lambda names its return type because its branches return both nullptr and a
  // MAVLEN_Impact*, which could not be deduced together.
  return guard<MAVLEN_Impact*>(nullptr, [&]() -> MAVLEN_Impact* {
    auto text = mavlen::ffi::text_in(json);
    if (!text) return nullptr;
    auto parsed = mavlen::router::parse_impact(*text);
    if (!parsed) {
      mavlen::log_error(parsed.error().text());
      return nullptr;
    }
    return new MAVLEN_Impact{std::move(parsed).value()};
  });
}

// Deleting null does nothing, so the null of a failed deserialisation may be passed here.
extern "C" void mavlen_api_impact_drop(MAVLEN_Impact* impact) { delete impact; }

extern "C" char* mavlen_api_impact_result_serialize_and_drop(MAVLEN_Vec_ImpactResultItem* result) {
  // The result is consumed as in the trace counterpart: freed on return whether or not text comes
  // out.
  std::unique_ptr<MAVLEN_Vec_ImpactResultItem> owned(result);
  if (!owned) return nullptr;
  return guard<char*>(nullptr,
                      [&] { return mavlen::ffi::text_out(mavlen::json::to_json(owned->items)); });
}
