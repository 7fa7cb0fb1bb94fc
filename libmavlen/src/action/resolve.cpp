// Turning matched routes into one action: capture marker values from the request, substitute
// them into the rule's outputs, and fold the rules together in rank order.

#include <algorithm>
#include <utility>

#include "action/action.h"
#include "http/request.h"
#include "router/marker_string.h"
#include "router/route.h"
#include "router/transformer/prepared_marker.h"

namespace mavlen::action {
namespace {

using router::MarkerValues;

void overwrite(MarkerValues& values, MarkerValues more) {
  for (auto& [name, value] : more) values[name] = std::move(value);
}

// Marker values of the route's rule for `request`: path and query first, then the host, then
// regular-expression header conditions against headers named exactly as in the rule; later
// values replace earlier ones of the same name.
MarkerValues collect_marker_values(const router::Route& route, const http::Request& request) {
  MarkerValues values =
      router::capture(route.path_and_query, request.path_and_query_skipped.path_and_query);
  if (route.host && request.host) overwrite(values, router::capture(*route.host, *request.host));
  for (const router::RouteHeader& condition : route.headers) {
    if (condition.kind.type != router::RouteHeaderKind::Type::MatchRegex || !condition.kind.regex) {
      continue;
    }
    for (const http::Header& header : request.headers) {
      if (header.name == condition.name) {
        overwrite(values, router::capture(*condition.kind.regex, header.value));
      }
    }
  }
  return values;
}

std::vector<std::uint16_t> source_status_codes(const api::Rule& rule) {
  if (!rule.source.response_status_codes) return {};
  return *rule.source.response_status_codes;
}

// Routes ordered by rank, highest first; equal ranks keep the router's order.
std::vector<const router::Route*> ordered(const std::vector<const router::Route*>& routes) {
  std::vector<const router::Route*> out = routes;
  std::stable_sort(out.begin(), out.end(), [](const router::Route* a, const router::Route* b) {
    return a->priority < b->priority;
  });
  return out;
}

}  // namespace

Action action_from_rule(const router::Route& route, const http::Request& request) {
  const api::Rule& rule = route.handler;
  const MarkerValues values = collect_marker_values(route, request);
  const auto markers = router::transformer::prepare_markers(rule);
  auto substitute = [&](std::string_view text) {
    return router::transformer::substitute_markers(text, values, markers);
  };
  const std::vector<std::uint16_t> codes = source_status_codes(rule);

  Action action;
  if (rule.redirect_code && *rule.redirect_code != 0) {
    StatusCodeUpdate update;
    update.status_code = *rule.redirect_code;
    update.on_response_status_codes = codes;
    update.rule_id = rule.id;
    action.status_code_update = std::move(update);
  }

  if (rule.target && !rule.target->empty()) {
    std::string location = substitute(*rule.target);
    const auto& skipped = request.path_and_query_skipped.skipped_query_params;
    if (skipped && !skipped->empty()) {
      location += location.find('?') == std::string::npos ? '?' : '&';
      location += *skipped;
    }
    HeaderFilterAction filter;
    filter.filter = api::HeaderFilter{"override", "Location", std::move(location)};
    if (!codes.empty()) {
      filter.on_response_status_codes =
          rule.redirect_code ? std::vector<std::uint16_t>{*rule.redirect_code} : codes;
    }
    filter.rule_id = rule.id;
    action.header_filters.push_back(std::move(filter));
  }

  if (rule.header_filters) {
    for (const api::HeaderFilter& f : *rule.header_filters) {
      action.header_filters.push_back(
          {api::HeaderFilter{f.action, f.header, substitute(f.value)}, codes, rule.id});
    }
  }
  if (rule.body_filters) {
    for (const api::BodyFilter& f : *rule.body_filters) {
      action.body_filters.push_back(
          {api::BodyFilter{f.action, substitute(f.value), f.element_tree, f.css_selector}, codes,
           rule.id});
    }
  }
  action.rule_ids.push_back(rule.id);
  return action;
}

Action build_action(const std::vector<const router::Route*>& routes, const http::Request& request) {
  Action action;
  for (const router::Route* route : ordered(routes))
    merge(action, action_from_rule(*route, request));
  return action;
}

std::vector<TraceAction> trace_actions(const std::vector<const router::Route*>& routes,
                                       const http::Request& request) {
  std::vector<TraceAction> out;
  Action action;
  for (const router::Route* route : ordered(routes)) {
    merge(action, action_from_rule(*route, request));
    out.push_back(TraceAction{action, route->handler});
  }
  return out;
}

}  // namespace mavlen::action
