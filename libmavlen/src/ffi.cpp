// Router and logging operations of the C interface. Requests, actions and the API operations
// live beside their models (http/ffi.cpp, action/ffi.cpp, api/ffi.cpp). No exception leaves
// any of them: ffi::guard turns one into a logged error and the null result, and an allocation
// failure ends the process.

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "action/action.h"
#include "action/ffi.h"
#include "api/ffi.h"
#include "callback_log.h"
#include "ffi_helpers.h"
#include "http/ffi.h"
#include "http/request.h"
#include "kept_storage.h"
#include "mavlen/mavlen.h"
#include "router/ffi.h"
#include "router/router.h"

using mavlen::ffi::guard;

extern "C" MAVLEN_Router_Rule* mavlen_router_create(const char* config_json,
                                                    MAVLEN_RulesMessage* rules,
                                                    uint64_t cache_size) {
  // The message is consumed whatever happens below.
  std::unique_ptr<MAVLEN_RulesMessage> message(rules);
  std::string failure;
  auto* router = guard<MAVLEN_Router_Rule*>(nullptr, [&] {
    std::optional<mavlen::api::RulesMessage> parsed;
    if (message) parsed = std::move(message->message);
    message.reset();
    auto config = mavlen::ffi::text_in(config_json);
    if (!config && config_json != nullptr) failure = "router config: not UTF-8 text";
    std::string config_error;
    auto built = mavlen::router::Router::create(config.value_or(""), std::move(parsed), cache_size,
                                                &config_error);
    if (!config_error.empty()) failure = "router config: " + config_error;
    return new MAVLEN_Router_Rule{std::move(built), failure};
  });
  // Never null: should building fail, the caller gets a router without rules.
  if (router == nullptr) {
    router = new MAVLEN_Router_Rule{std::make_unique<mavlen::router::Router>(),
                                    "build failed: the router holds no rules"};
  }
  return router;
}

extern "C" uint64_t mavlen_router_len(const MAVLEN_Router_Rule* router) {
  if (router == nullptr) return 0;
  return router->router->len();
}

namespace {

// Normalises `request` into the router's kept request and matches it into the kept route list.
void match_into_kept(MAVLEN_Router_Rule& router, const MAVLEN_Request& request) {
  mavlen::router::Router& r = *router.router;
  request.request.normalise_into(r.config(), router.normalised);
  r.match_normalised(router.normalised, router.routes);
}

// A request far larger than usual (up to the frame bound) would otherwise keep its storage in the
// router for good.
void bound_kept_request(MAVLEN_Router_Rule& router) {
  std::size_t bytes = router.normalised.path_and_query_skipped.original.size();
  for (const mavlen::http::Header& header : router.normalised.headers) {
    bytes += header.name.size() + header.value.size();
  }
  if (bytes > mavlen::kKeptStorageBytes) router.normalised = mavlen::http::Request{};
}

}  // namespace

extern "C" MAVLEN_Action* mavlen_router_match_action(MAVLEN_Router_Rule* router,
                                                     const MAVLEN_Request* request) {
  if (router == nullptr || request == nullptr) return nullptr;
  return guard<MAVLEN_Action*>(nullptr, [&] {
    match_into_kept(*router, *request);
    // Built over a handle dropped earlier: its storage serves again.
    struct Release {
      void operator()(MAVLEN_Action* handle) const { mavlen::action::release_handle(handle); }
    };
    std::unique_ptr<MAVLEN_Action, Release> action(mavlen::action::reused_handle());
    mavlen::action::build_action_into(router->routes, router->normalised, action->action);
    bound_kept_request(*router);
    return action.release();
  });
}

extern "C" size_t mavlen_router_match_action_json_into(MAVLEN_Router_Rule* router,
                                                       const MAVLEN_Request* request, char* out,
                                                       size_t capacity) {
  if (router == nullptr || request == nullptr) return 0;
  return guard<std::size_t>(0, [&] {
    match_into_kept(*router, *request);
    mavlen::action::build_action_into(router->routes, router->normalised, router->action);
    bound_kept_request(*router);
    const std::size_t length = mavlen::action::json_into(router->action, out, capacity);
    // An action far larger than usual (long texts substituted from the request) would otherwise
    // keep its storage in the router for good; its JSON is at least as long as its texts (0:
    // no JSON, its length unknown).
    if (length == 0 || length > mavlen::kKeptStorageBytes)
      router->action = mavlen::action::Action{};
    return length;
  });
}

extern "C" void mavlen_router_drop(MAVLEN_Router_Rule* router) { delete router; }

extern "C" bool mavlen_router_ok(const MAVLEN_Router_Rule* router) {
  return router != nullptr && router->error.empty();
}

extern "C" char* mavlen_router_error(const MAVLEN_Router_Rule* router) {
  if (router == nullptr || router->error.empty()) return nullptr;
  return mavlen::ffi::error_out(router->error);
}

extern "C" void mavlen_set_log_callback(MAVLEN_LogCallback callback, void* user_data) {
  mavlen::set_log_callback(callback, user_data);
}
