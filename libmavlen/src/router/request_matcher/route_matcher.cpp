/*
 * Ends the matcher chain with a list that shares ownership of its routes and hands out all of them
 * without further tests, and builds the options used by the chain's regex trees.
 */
#include "router/request_matcher/route_matcher.h"

#include <algorithm>

#include "callback_log.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

regex_radix_tree::TreeOptions tree_options() {
  regex_radix_tree::TreeOptions options;
  options.memo_capacity = kTreeMemoCapacity;
  options.error_log = [](std::string_view message) { log_error(message); };
  return options;
}

void RouteMatcher::insert(const RouteRef& ref) { routes_.push_back(ref.route); }

bool RouteMatcher::remove(std::string_view rule_id) {
  return std::erase_if(routes_, [&](const std::shared_ptr<const Route>& route) {
           return route->id == rule_id;
         }) > 0;
}

void RouteMatcher::match(std::vector<const Route*>& out) const {
  for (const auto& route : routes_) {
    // The raw pointer does not keep the route alive; it is valid only while some shared owner
    // remains.
    out.push_back(route.get());
  }
}

void RouteMatcher::trace(std::vector<Trace>& out) const {
  out.push_back(Trace{true, true, routes_.size(), trace_info::Storage{routes_}, {}});
}

}  // namespace mavlen::router::request_matcher
