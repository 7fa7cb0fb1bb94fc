#pragma once

// The engine router: every route of one project, compiled into a matcher chain (scheme, host,
// method, header conditions, path and query; see request_matcher/level.h), answering
// which routes match a request. Turning the matched routes into one action is the action
// builder's job.
//
// Usage:
//   std::unique_ptr<Router> router = Router::create(config_json, std::move(rules), 1000);
//   std::vector<const Route*> routes = router->match(request);
//
// Build, then read: a router is filled (create, or insert/remove) and its cache prepared before
// it is used for matching. It belongs to one thread at a time: match is not const, because
// lookups fill bounded memos of compiled expressions (at most kTreeMemoCapacity per regex tree,
// request_matcher/route_matcher.h, and HeaderConditions::kRegexMemoCapacity header patterns) and
// the first match after a change (insert, remove) rebuilds the lookup indexes of the parts that
// changed (literal paths, tree children); create builds them all up front. Action building keeps
// compiled capture expressions in a memo of the calling thread (router/marker_string.h). Copies are
// explicit (clone) and share nothing mutable with the original.
//
// Routes returned by match point into the router: they stay valid until the router is dropped
// or the route is removed from it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "router/request_matcher/scheme.h"
#include "router/route.h"
#include "router/trace.h"

namespace mavlen::http {
struct Request;
}

namespace mavlen::router {

// Every level of the chain offers the operations the router and the levels above rely on.
static_assert(request_matcher::RequestLevel<request_matcher::SchemeMatcher>);
static_assert(request_matcher::RequestLevel<request_matcher::HostMatcher>);
static_assert(request_matcher::RequestLevel<request_matcher::MethodMatcher>);
static_assert(request_matcher::RequestLevel<request_matcher::HeaderMatcher>);
static_assert(
    request_matcher::MatcherLevel<request_matcher::PathAndQueryMatcher, const std::string_view>);
static_assert(request_matcher::MatcherLevel<request_matcher::RouteMatcher>);

class Router {
 public:
  // An empty router with `config`.
  explicit Router(api::RouterConfig config = {});

  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // The router the engine interface creates. `config_json` empty means the default configuration;
  // a text that does not parse is logged at error level ("Unable to deserialize router config:
  // {error}") and the default configuration is used. Every rule is compiled with the
  // configuration and inserted in message order, then the cache is prepared with `cache_size`.
  // Never null, never fails. When `config_error` is given, it receives the reader's error for a
  // configuration that did not parse (the text logged after "Unable to deserialize router
  // config: "), and is left alone otherwise.
  static std::unique_ptr<Router> create(std::string_view config_json,
                                        std::optional<api::RulesMessage> rules,
                                        std::uint64_t cache_size,
                                        std::string* config_error = nullptr);

  // Adds a compiled route (compile it with route_from_rule and this router's config()).
  void insert(Route route);

  // Takes every route of the rule `rule_id` out of the router; emptied branches are dropped.
  // Unknown ids change nothing.
  void remove(std::string_view rule_id);

  // The number of routes inserted (and not removed), whatever the number of branches each sits in.
  std::uint64_t len() const;

  const api::RouterConfig& config() const { return config_; }

  // The routes matching `normalised`, which must already be request.normalised_for(config()):
  // chain order, each route list in insertion order. Empty when nothing matches.
  std::vector<const Route*> match_normalised(const http::Request& normalised);
  // The same, written over `out` (which keeps its storage).
  void match_normalised(const http::Request& normalised, std::vector<const Route*>& out);

  // Normalises `request` for this router's configuration, then matches it.
  std::vector<const Route*> match(const http::Request& request);

  // Every decision of the matcher chain for `request` (normalised for this router's
  // configuration first) and the action as it grows route by route. The trace shares routes with
  // the router but nothing else: it stays valid after the router is changed or dropped.
  RouterTrace trace(const http::Request& request);

  // Compiles ahead of time up to `cache_size` regex tree expressions, shallowest levels first:
  // levels 0 to 5 are always tried while budget remains, deeper ones until a level compiles
  // nothing. 0 compiles nothing (every expression is then compiled at lookup).
  void prepare_cache(std::uint64_t cache_size);

  // Builds now every lookup index that the first matches would otherwise build one by one (for a
  // large rule set, tens of milliseconds on the first request reaching each part).
  void prepare_indexes();

  // One cache step: compiles the expressions at tree depth `level` of every tree in the chain
  // while `budget` lasts; returns the remaining budget.
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level);

  // Deep copy: routes, branches, compiled expressions, configuration. The copy's memos start empty
  // (header patterns compiled so far are shared).
  std::unique_ptr<Router> clone() const;

  // The top of the matcher chain and the header condition table, for traces.
  const request_matcher::SchemeMatcher& matcher() const { return matcher_; }
  request_matcher::SchemeMatcher& matcher() { return matcher_; }
  request_matcher::HeaderConditions& header_conditions() { return conditions_; }

 private:
  api::RouterConfig config_;
  request_matcher::HeaderConditions conditions_;
  request_matcher::SchemeMatcher matcher_;
};

}  // namespace mavlen::router
