// Turning matched routes into one action: capture marker values from the request, substitute
// them into the rule's outputs, and fold the rules together in rank order.

#include <algorithm>
#include <utility>

#include "action/action.h"
#include "action/marker_values.h"
#include "http/request.h"
#include "router/marker_string.h"
#include "router/route.h"
#include "router/transformer/prepared_marker.h"

namespace mavlen::action {
namespace {

using router::MarkerValues;

// Routes ordered by rank, highest first; equal ranks keep the router's order.
std::vector<const router::Route*> ordered(const std::vector<const router::Route*>& routes) {
  std::vector<const router::Route*> out = routes;
  std::stable_sort(out.begin(), out.end(), [](const router::Route* a, const router::Route* b) {
    return a->priority < b->priority;
  });
  return out;
}

// The same order as `ordered`, in place. A request matches few routes: an insertion sort orders
// them without the temporary buffer std::stable_sort allocates even for one element.
void order_in_place(std::vector<const router::Route*>& routes) {
  constexpr std::size_t kInsertionSortLimit = 32;
  if (routes.size() > kInsertionSortLimit) {
    std::stable_sort(
        routes.begin(), routes.end(),
        [](const router::Route* a, const router::Route* b) { return a->priority < b->priority; });
    return;
  }
  for (std::size_t i = 1; i < routes.size(); ++i) {
    const router::Route* route = routes[i];
    std::size_t j = i;
    for (; j > 0 && route->priority < routes[j - 1]->priority; --j) routes[j] = routes[j - 1];
    routes[j] = route;
  }
}

// The next element of `items` to fill, reusing the storage of one left from an earlier action
// where there is one; `used` counts the elements filled so far.
template <class T>
T& next_slot(std::vector<T>& items, std::size_t& used) {
  if (used == items.size()) items.emplace_back();
  return items[used++];
}

void assign(std::optional<std::string>& out, const std::string& text) {
  if (out) {
    out->assign(text);
  } else {
    out.emplace(text);
  }
}

// Folds the contribution of `route`'s rule into `action`: what merge(action,
// action_from_rule(route, request)) gives, written into the storage `action` already holds.
// `header_filters`, `body_filters` and `rule_ids` count the elements of the action being built;
// `has_update` tells whether its status code update is set (the optional stays engaged to keep
// its storage).
struct ActionBuilder {
  Action& action;
  const HeaderCaptureIndex* index = nullptr;  // null: fields read one by one
  std::size_t header_filters = 0;
  std::size_t body_filters = 0;
  std::size_t rule_ids = 0;
  bool has_update = false;

  void add(const router::Route& route, const http::Request& request) {
    const api::Rule& rule = route.handler;
    const MarkerValues values = collect_marker_values(route, request, index);
    std::vector<router::transformer::PreparedMarker> markers;
    if (!values.empty()) markers = router::transformer::prepare_markers(rule);
    // substitute_markers gives `text` itself when there is nothing to substitute.
    auto substitute = [&](std::string& out, std::string_view text) {
      if (markers.empty()) {
        out.assign(text);
      } else {
        out = router::transformer::substitute_markers(text, values, markers);
      }
    };
    static const std::vector<std::uint16_t> kNoCodes;
    const std::vector<std::uint16_t>& codes =
        rule.source.response_status_codes ? *rule.source.response_status_codes : kNoCodes;

    if (rule.redirect_code && *rule.redirect_code != 0)
      add_update(*rule.redirect_code, codes, rule);

    if (rule.target && !rule.target->empty()) {
      HeaderFilterAction& filter = next_slot(action.header_filters, header_filters);
      filter.filter.action.assign("override");
      filter.filter.header.assign("Location");
      std::string& location = filter.filter.value;
      substitute(location, *rule.target);
      const auto& skipped = request.path_and_query_skipped.skipped_query_params;
      if (skipped && !skipped->empty()) {
        location += location.find('?') == std::string::npos ? '?' : '&';
        location += *skipped;
      }
      filter.on_response_status_codes.clear();
      if (!codes.empty()) {
        if (rule.redirect_code) {
          filter.on_response_status_codes.push_back(*rule.redirect_code);
        } else {
          filter.on_response_status_codes.assign(codes.begin(), codes.end());
        }
      }
      assign(filter.rule_id, rule.id);
    }

    if (rule.header_filters) {
      for (const api::HeaderFilter& f : *rule.header_filters) {
        HeaderFilterAction& filter = next_slot(action.header_filters, header_filters);
        filter.filter.action.assign(f.action);
        filter.filter.header.assign(f.header);
        substitute(filter.filter.value, f.value);
        filter.on_response_status_codes.assign(codes.begin(), codes.end());
        assign(filter.rule_id, rule.id);
      }
    }
    if (rule.body_filters) {
      for (const api::BodyFilter& f : *rule.body_filters) {
        BodyFilterAction& filter = next_slot(action.body_filters, body_filters);
        filter.filter.action.assign(f.action);
        substitute(filter.filter.value, f.value);
        filter.filter.element_tree.assign(f.element_tree.begin(), f.element_tree.end());
        filter.filter.css_selector = f.css_selector;
        filter.on_response_status_codes.assign(codes.begin(), codes.end());
        assign(filter.rule_id, rule.id);
      }
    }
    next_slot(action.rule_ids, rule_ids).assign(rule.id);
  }

  // merge()'s rule for status code updates, in place.
  void add_update(std::uint16_t status_code, const std::vector<std::uint16_t>& codes,
                  const api::Rule& rule) {
    if (!action.status_code_update) action.status_code_update.emplace();
    StatusCodeUpdate& update = *action.status_code_update;
    const bool replace = !has_update || !update.on_response_status_codes.empty() || codes.empty();
    if (replace) {
      update.fallback_status_code = 0;
      update.fallback_rule_id.reset();
    } else {
      // The current update is unconditional and the next one conditional: the next one applies
      // where its condition holds and the current one becomes the fallback.
      update.fallback_status_code = update.status_code;
      update.fallback_rule_id = std::move(update.rule_id);
    }
    update.status_code = status_code;
    update.on_response_status_codes.assign(codes.begin(), codes.end());
    assign(update.rule_id, rule.id);
    has_update = true;
  }

  // Drops what is left of the earlier action beyond the one built.
  void finish() {
    if (!has_update) action.status_code_update.reset();
    action.header_filters.resize(header_filters);
    action.body_filters.resize(body_filters);
    action.rule_ids.resize(rule_ids);
    action.rules_applied.reset();
  }
};

}  // namespace

Action action_from_rule(const router::Route& route, const http::Request& request) {
  Action action;
  ActionBuilder builder{action};
  builder.add(route, request);
  builder.finish();
  return action;
}

Action build_action(const std::vector<const router::Route*>& routes, const http::Request& request) {
  Action action;
  const HeaderCaptureIndex index(routes, request);
  ActionBuilder builder{action, &index};
  for (const router::Route* route : ordered(routes)) builder.add(*route, request);
  builder.finish();
  return action;
}

void build_action_into(std::vector<const router::Route*>& routes, const http::Request& request,
                       Action& out) {
  order_in_place(routes);
  const HeaderCaptureIndex index(routes, request);  // empty for requests of few fields
  ActionBuilder builder{out, &index};
  for (const router::Route* route : routes) builder.add(*route, request);
  builder.finish();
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
