#pragma once

// The records behind the interface's router, trace and impact handles.

#include <memory>
#include <string>
#include <vector>

#include "router/impact.h"
#include "router/router.h"
#include "router/trace.h"

struct MAVLEN_Router_Rule {
  std::unique_ptr<mavlen::router::Router> router;
  // Why the router is not what it was given (see mavlen_router_ok); empty when it is.
  std::string error;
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
