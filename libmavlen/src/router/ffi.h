#pragma once

// The records behind the interface's router, trace and impact handles.

#include <memory>
#include <string>
#include <vector>

#include "action/action.h"
#include "router/impact.h"
#include "router/router.h"
#include "router/trace.h"

struct MAVLEN_Router_Rule {
  std::unique_ptr<mavlen::router::Router> router;
  // Why the router is not what it was given (see mavlen_router_ok); empty when it is.
  std::string error;
  // Scratch of mavlen_router_match_action, kept from call to call so that a match stops
  // allocating for them (a router is used by one thread at a time).
  mavlen::http::Request normalised{};
  std::vector<const mavlen::router::Route*> routes{};
  // The action of mavlen_router_match_action_json_into, built over the last one's storage.
  mavlen::action::Action action{};
};

struct MAVLEN_RouterTrace {
  mavlen::router::RouterTrace trace;
};

struct MAVLEN_Impact {
  mavlen::router::Impact impact;
};

struct MAVLEN_Vec_ImpactResultItem {
  std::vector<mavlen::router::ImpactResultItem> items;
};
