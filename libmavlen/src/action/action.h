#pragma once

// The action: the engine's answer to one request. Matched routes are folded into one action in
// rank order (highest rank first, later rules winning where values replace each other), with
// marker values captured from the request and substituted into the redirect target and filter
// values.
//
// An action owns all of its parts and is independent of the router and the request it was made
// from. `rules_applied` is the only part that changes after building (status_code_for and the
// filters mark the rules they used), so an action is used by one thread at a time.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "json/forward.h"
#include "json/result.h"

namespace mavlen::http {
struct Request;
}  // namespace mavlen::http

namespace mavlen::router {
struct Route;
}  // namespace mavlen::router

namespace mavlen::action {

// How the response status changes. With an empty `on_response_status_codes` the update is
// unconditional.
struct StatusCodeUpdate {
  std::uint16_t status_code = 0;
  std::vector<std::uint16_t> on_response_status_codes;
  // Set when a response exists and the condition does not hold; 0 leaves the status alone.
  std::uint16_t fallback_status_code = 0;
  std::optional<std::string> rule_id;
  std::optional<std::string> fallback_rule_id;

  bool operator==(const StatusCodeUpdate&) const = default;
};

struct HeaderFilterAction {
  api::HeaderFilter filter;
  // Response statuses the filter applies to; empty applies always.
  std::vector<std::uint16_t> on_response_status_codes;
  std::optional<std::string> rule_id;

  bool operator==(const HeaderFilterAction&) const = default;
};

struct BodyFilterAction {
  api::BodyFilter filter;
  std::vector<std::uint16_t> on_response_status_codes;
  std::optional<std::string> rule_id;

  bool operator==(const BodyFilterAction&) const = default;
};

struct Action {
  std::optional<StatusCodeUpdate> status_code_update;
  std::vector<HeaderFilterAction> header_filters;
  std::vector<BodyFilterAction> body_filters;
  // Every rule merged into this action, in merge order.
  std::vector<std::string> rule_ids;
  // Rules whose effect was used while applying the action; absent until the first use.
  std::optional<std::set<std::string>> rules_applied;

  bool operator==(const Action&) const = default;
};

// One step of a trace: the merged action right after `rule` was merged.
struct TraceAction {
  Action action;
  api::Rule rule;

  bool operator==(const TraceAction&) const = default;
};

// Builds the action for `request` (normalised with the router's configuration) from the routes
// the router matched, in the order it returned them.
Action build_action(const std::vector<const router::Route*>& routes, const http::Request& request);

// The same action as build_action, built into `out` over the storage of the action it held before
// (texts, lists, the status code update), so that building stops allocating once `out` has held
// an action of the same shape. `routes` is put in the order the action folds them in.
void build_action_into(std::vector<const router::Route*>& routes, const http::Request& request,
                       Action& out);

// The contribution of one route's rule alone.
Action action_from_rule(const router::Route& route, const http::Request& request);

// Folds `next` into `action`.
void merge(Action& action, Action next);

// The status to set on a response with status `response_status_code` (0: no response yet); 0
// means leave the status alone. Marks the supplying rule as applied.
std::uint16_t status_code_for(Action& action, std::uint16_t response_status_code);

// Adds `rule_id` to `rules_applied` (creating the set); nothing for an absent id.
void mark_rule_applied(Action& action, const std::optional<std::string>& rule_id);

// One entry per route, in merge order, each holding the merged action so far and the rule.
std::vector<TraceAction> trace_actions(const std::vector<const router::Route*>& routes,
                                       const http::Request& request);

// JSON. Writers emit compact JSON with keys in declaration order and explicit nulls; readers
// accept keys in any order and ignore unknown keys.
json::Result<Action> parse_action(std::string_view text);
std::string to_json(const Action& action);

bool read_json(json::Value& value, StatusCodeUpdate& out);
bool read_json(json::Value& value, HeaderFilterAction& out);
bool read_json(json::Value& value, BodyFilterAction& out);
bool read_json(json::Value& value, Action& out);
void write_json(json::JsonWriter& out, const StatusCodeUpdate& update);
void write_json(json::JsonWriter& out, const HeaderFilterAction& filter);
void write_json(json::JsonWriter& out, const BodyFilterAction& filter);
void write_json(json::JsonWriter& out, const Action& action);
void write_json(json::JsonWriter& out, const TraceAction& trace);

}  // namespace mavlen::action
