/*
 * Folds the contributions of matched rules into one action, answers which status code that action
 * sets for a given response, and converts actions to and from JSON. merge runs once per
 * contribution and its call order matters, because a later status update can displace an earlier
 * one and filters are appended. status_code_for then reads the folded update and records the
 * supplying rule in rules_applied, so asking for a status changes the action. The JSON half
 * describes each record once in a visit_fields template, and the read_json and write_json
 * overloads hand those records to the generic record reader and writer.
 */
#include "action/action.h"

#include <algorithm>
#include <concepts>
#include <type_traits>
#include <utility>

#include "api/rule_json.h"
#include "json/json_writer.h"
#include "json/reader.h"
#include "json/record.h"

namespace mavlen::action {

// Takes next by value so its strings and lists can be moved out. Example: an action holding an
// unconditional 301 from r1 merged with 302 on [404] from r2 ends as 302 on [404] with fallback
// 301, so status_code_for gives 302 for 404, 301 for 200 and 0 before a response exists.
void merge(Action& action, Action next) {
  if (next.status_code_update) {
    StatusCodeUpdate& incoming = *next.status_code_update;
    // A current update that has a condition is replaced whole, its fallback included, even when
    // the incoming one is conditional too; fallbacks never chain.
    const bool replace = !action.status_code_update ||
                         !action.status_code_update->on_response_status_codes.empty() ||
                         incoming.on_response_status_codes.empty();
    if (replace) {
      action.status_code_update = std::move(incoming);
    } else {
      // The current update is unconditional and the next one conditional: the next one applies
      // where its condition holds and the current one becomes the fallback.
      StatusCodeUpdate& current = *action.status_code_update;
      // Built apart from the action because current refers into the update that the final
      // assignment overwrites. The incoming update's own fallback fields are not carried over.
      StatusCodeUpdate combined;
      combined.status_code = incoming.status_code;
      combined.on_response_status_codes = std::move(incoming.on_response_status_codes);
      combined.rule_id = std::move(incoming.rule_id);
      combined.fallback_status_code = current.status_code;
      combined.fallback_rule_id = std::move(current.rule_id);
      action.status_code_update = std::move(combined);
    }
  }
  for (auto& filter : next.header_filters) action.header_filters.push_back(std::move(filter));
  for (auto& filter : next.body_filters) action.body_filters.push_back(std::move(filter));
  for (auto& id : next.rule_ids) action.rule_ids.push_back(std::move(id));
}

// The set is created only for a present id, so an absent rules_applied means no rule has been
// marked. Marking the same rule twice leaves one entry.
void mark_rule_applied(Action& action, const std::optional<std::string>& rule_id) {
  if (!rule_id) return;
  if (!action.rules_applied) action.rules_applied.emplace();
  action.rules_applied->insert(*rule_id);
}

std::uint16_t status_code_for(Action& action, std::uint16_t response_status_code) {
  if (!action.status_code_update) return 0;
  const StatusCodeUpdate& update = *action.status_code_update;
  const auto& codes = update.on_response_status_codes;
  std::uint16_t status = 0;
  const std::optional<std::string>* supplier = nullptr;
  // With an empty list, status_code is used only at status 0; a real response status takes the
  // fallback branch, which yields 0 unless a fallback was set.
  if ((response_status_code == 0 && codes.empty()) ||
      std::find(codes.begin(), codes.end(), response_status_code) != codes.end()) {
    status = update.status_code;
    supplier = &update.rule_id;
  } else if (response_status_code != 0) {
    status = update.fallback_status_code;
    supplier = &update.fallback_rule_id;
  }
  // A supplier can still hold no id, as with an unset fallback, and then nothing is marked.
  if (supplier != nullptr) mark_rule_applied(action, *supplier);
  return status;
}

// ---- JSON -------------------------------------------------------------------------------------

template <class Visit, json::record_of<StatusCodeUpdate> Self>
void visit_fields(Visit& visit, Self& update) {
  visit("status_code", update.status_code);
  visit("on_response_status_codes", update.on_response_status_codes);
  visit("fallback_status_code", update.fallback_status_code);
  visit("rule_id", update.rule_id);
  visit("fallback_rule_id", update.fallback_rule_id);
}

// Header and body filter actions have the same keys.
template <class Visit, class Self>
void visit_fields(Visit& visit, Self& filter) requires
    std::same_as<std::remove_const_t<Self>, HeaderFilterAction> ||
    std::same_as<std::remove_const_t<Self>, BodyFilterAction> {
  visit("filter", filter.filter);
  visit("on_response_status_codes", filter.on_response_status_codes);
  visit("rule_id", filter.rule_id);
}

template <class Visit, json::record_of<Action> Self>
void visit_fields(Visit& visit, Self& action) {
  visit("status_code_update", action.status_code_update);
  visit("header_filters", action.header_filters);
  visit("body_filters", action.body_filters);
  visit("rule_ids", action.rule_ids);
  // Part of the JSON, so marks made before serialising are written along with the action.
  visit("rules_applied", action.rules_applied);
}

bool read_json(json::Value& value, StatusCodeUpdate& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, HeaderFilterAction& out) {
  return json::read_record(value, out);
}
bool read_json(json::Value& value, BodyFilterAction& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, Action& out) { return json::read_record(value, out); }

void write_json(json::JsonWriter& out, const StatusCodeUpdate& update) {
  json::write_record(out, update);
}
void write_json(json::JsonWriter& out, const HeaderFilterAction& filter) {
  json::write_record(out, filter);
}
void write_json(json::JsonWriter& out, const BodyFilterAction& filter) {
  json::write_record(out, filter);
}
void write_json(json::JsonWriter& out, const Action& action) { json::write_record(out, action); }

void write_json(json::JsonWriter& out, const TraceAction& trace) {
  out.begin_object();
  out.field("action", trace.action);
  out.field("rule", trace.rule);
  out.end_object();
}

json::Result<Action> parse_action(std::string_view text) { return json::parse<Action>(text); }

std::string to_json(const Action& action) { return json::to_json(action); }

}  // namespace mavlen::action
