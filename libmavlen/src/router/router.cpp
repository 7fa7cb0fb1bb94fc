/*
 * Fills the matcher chain from a configuration and rules, then runs requests through it. Matching
 * and tracing follow the same path: the request is normalised for the configuration, the header
 * condition table is told that a new request begins, and the chain is walked with that table.
 * create inserts all rules before preparing cache and indexes, because an insert makes the indexes
 * of the parts it changes stale.
 */
#include "router/router.h"

#include <fmt/format.h>

#include <utility>

#include "action/action.h"
#include "api/rule_json.h"
#include "callback_log.h"
#include "http/request.h"

namespace mavlen::router {

Router::Router(api::RouterConfig config) : config_(std::move(config)) {}

std::unique_ptr<Router> Router::create(std::string_view config_json,
                                       std::optional<api::RulesMessage> rules,
                                       std::uint64_t cache_size, std::string* config_error) {
  api::RouterConfig config;
  if (!config_json.empty()) {
    auto parsed = api::parse_router_config(config_json);
    if (parsed.ok()) {
      config = std::move(parsed).value();
    } else {
      log_error(fmt::format("Unable to deserialize router config: {}", parsed.error().text()));
      if (config_error != nullptr) *config_error = parsed.error().text();
    }
  }
  auto router = std::make_unique<Router>(std::move(config));
  if (rules) {
    for (api::Rule& rule : rules->rules) {
      // Reads the configuration back from the router, since the local one was moved into it above.
      router->insert(route_from_rule(std::move(rule), router->config()));
    }
  }
  router->prepare_cache(cache_size);
  router->prepare_indexes();
  return router;
}

void Router::insert(Route route) {
  matcher_.insert({std::make_shared<const Route>(std::move(route)), &conditions_});
}

void Router::remove(std::string_view rule_id) { matcher_.remove(rule_id); }

std::uint64_t Router::len() const { return matcher_.len(); }

std::vector<const Route*> Router::match_normalised(const http::Request& normalised) {
  std::vector<const Route*> out;
  match_normalised(normalised, out);
  return out;
}

void Router::match_normalised(const http::Request& normalised, std::vector<const Route*>& out) {
  out.clear();
  // Must precede the walk: condition results are remembered per request, and those of the previous
  // request must not answer for this one.
  conditions_.begin_request();
  matcher_.match(normalised, conditions_, out);
}

std::vector<const Route*> Router::match(const http::Request& request) {
  return match_normalised(request.normalised_for(config_));
}

RouterTrace Router::trace(const http::Request& request) {
  const http::Request normalised = request.normalised_for(config_);
  RouterTrace out;
  conditions_.begin_request();
  matcher_.trace(normalised, conditions_, out.match_traces);
  std::vector<const Route*> routes;
  // The action steps use the routes recorded in the trace, so no second match is run.
  collect_routes(out.match_traces, routes);
  out.action_traces = action::trace_actions(routes, normalised);
  return out;
}

void Router::prepare_cache(std::uint64_t cache_size) {
  if (cache_size == 0) {
    return;
  }
  std::uint64_t level = 0;
  std::uint64_t remaining = cache_size;
  while (true) {
    const std::uint64_t left = cache(remaining, level);
    // With a budget of 100 and levels that compile 60, 30 and 10 expressions, 40, 10 and 0 remain
    // and the loop ends after level 2. A level below 6 that compiles nothing does not end it.
    if (level >= 6 && left == remaining) {
      break;
    }
    ++level;
    remaining = left;
    if (remaining == 0) {
      break;
    }
  }
}

void Router::prepare_indexes() { matcher_.prepare_indexes(); }

std::uint64_t Router::cache(std::uint64_t budget, std::uint64_t level) {
  return matcher_.cache(budget, level);
}

std::unique_ptr<Router> Router::clone() const {
  auto copy = std::make_unique<Router>(config_);
  copy->conditions_ = conditions_.clone();
  copy->matcher_ = matcher_.clone();
  return copy;
}

}  // namespace mavlen::router
