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

extern "C" MAVLEN_Action* mavlen_router_match_action(MAVLEN_Router_Rule* router,
                                                     const MAVLEN_Request* request) {
  if (router == nullptr || request == nullptr) return nullptr;
  return guard<MAVLEN_Action*>(nullptr, [&] {
    mavlen::router::Router& r = *router->router;
    request->request.normalise_into(r.config(), router->normalised);
    r.match_normalised(router->normalised, router->routes);
    auto* action =
        new MAVLEN_Action{mavlen::action::build_action(router->routes, router->normalised)};
    // A request far larger than usual (up to the frame bound) would otherwise keep its storage
    // in the router for good.
    std::size_t bytes = router->normalised.path_and_query_skipped.original.size();
    for (const mavlen::http::Header& header : router->normalised.headers) {
      bytes += header.name.size() + header.value.size();
    }
    if (bytes > mavlen::kKeptStorageBytes) router->normalised = mavlen::http::Request{};
    return action;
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
