/*
 * Connects the rule model and the router configuration to JSON through one field list per record.
 * Each visit_fields overload pairs JSON keys with members, and both json::read_record and
 * json::write_record work from that list, so reading and writing cannot disagree on a key. Nested
 * records are handled by the overload of their own type, from the rules message down to headers
 * and transformers. Reordering the visits changes the order of keys in the written JSON.
 */
#include "api/rule_json.h"

#include <concepts>
#include <type_traits>

#include "json/json_writer.h"
#include "json/reader.h"
#include "json/record.h"

namespace mavlen::api {

// Can stand above the field lists because rule_json.h already declares the read_json overload that
// takes the message.
json::Result<RulesMessage> parse_rules_message(std::string_view text) {
  return json::parse<RulesMessage>(text);
}

json::Result<RouterConfig> parse_router_config(std::string_view text) {
  return json::parse<RouterConfig>(text);
}

// `Self` is deduced as a const record when writing and as a mutable one when reading, which lets
// one list serve both directions.
template <class Visit, json::record_of<Transformer> Self>
void visit_fields(Visit& visit, Self& transformer) {
  visit("type", transformer.type);
  visit("options", transformer.options);
}

template <class Visit, json::record_of<Marker> Self>
void visit_fields(Visit& visit, Self& marker) {
  visit("name", marker.name);
  visit("regex", marker.regex);
  visit("transformers", marker.transformers);
}

template <class Visit, json::record_of<Header> Self>
void visit_fields(Visit& visit, Self& header) {
  visit("name", header.name);
  visit("type", header.type);
  visit("value", header.value);
}

template <class Visit, json::record_of<HeaderFilter> Self>
void visit_fields(Visit& visit, Self& filter) {
  visit("action", filter.action);
  visit("header", filter.header);
  visit("value", filter.value);
}

// `element_tree` is a plain list, so without elements it is written as an empty array, while an
// absent `css_selector` is written as null.
template <class Visit, json::record_of<BodyFilter> Self>
void visit_fields(Visit& visit, Self& filter) {
  visit("action", filter.action);
  visit("value", filter.value);
  visit("element_tree", filter.element_tree);
  visit("css_selector", filter.css_selector);
}

// The optional lists keep absent and empty apart: absent `methods` are written as null, an empty
// list as [].
template <class Visit, json::record_of<Source> Self>
void visit_fields(Visit& visit, Self& source) {
  visit("scheme", source.scheme);
  visit("host", source.host);
  visit("path", source.path);
  visit("query", source.query);
  visit("headers", source.headers);
  visit("methods", source.methods);
  visit("response_status_codes", source.response_status_codes);
}

// `rank` and `redirect_code` are 16-bit: 65535 is the largest value that fits, and 65536 makes the
// whole rules message fail to parse.
template <class Visit, json::record_of<Rule> Self>
void visit_fields(Visit& visit, Self& rule) {
  visit("id", rule.id);
  visit("source", rule.source);
  visit("target", rule.target);
  visit("redirect_code", rule.redirect_code);
  visit("rank", rule.rank);
  visit("markers", rule.markers);
  visit("body_filters", rule.body_filters);
  visit("header_filters", rule.header_filters);
}

// The key differs from the member's name, and writing uses it too, so a written message has the
// shape that parse_rules_message reads.
template <class Visit, json::record_of<RulesMessage> Self>
void visit_fields(Visit& visit, Self& message) {
  visit("hydra:member", message.rules);
}

// The marketing parameters are a std::set, so they are written sorted, not in the order given: the
// defaults come out as utm_campaign, utm_content, utm_medium, utm_source, utm_term.
template <class Visit, json::record_of<RouterConfig> Self>
void visit_fields(Visit& visit, Self& config) {
  visit("ignore_header_case", config.ignore_header_case);
  visit("ignore_host_case", config.ignore_host_case);
  visit("ignore_path_and_query_case", config.ignore_path_and_query_case);
  visit("ignore_marketing_query_params", config.ignore_marketing_query_params);
  visit("marketing_query_params", config.marketing_query_params);
  visit("pass_marketing_query_params_to_target", config.pass_marketing_query_params_to_target);
}

// A record's members are read through the overload of their own type: a Rule leads to its Source,
// and that to each Header. A new record type needs a field list, a reader and a writer.
bool read_json(json::Value& value, Transformer& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, Marker& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, Header& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, HeaderFilter& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, BodyFilter& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, Source& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, Rule& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, RulesMessage& out) { return json::read_record(value, out); }
bool read_json(json::Value& value, RouterConfig& out) { return json::read_record(value, out); }

// The writers append to a JsonWriter the caller already holds, so a record can be nested inside a
// larger document.
void write_json(json::JsonWriter& out, const Transformer& transformer) {
  json::write_record(out, transformer);
}
void write_json(json::JsonWriter& out, const Marker& marker) { json::write_record(out, marker); }
void write_json(json::JsonWriter& out, const Header& header) { json::write_record(out, header); }
void write_json(json::JsonWriter& out, const HeaderFilter& filter) {
  json::write_record(out, filter);
}
void write_json(json::JsonWriter& out, const BodyFilter& filter) {
  json::write_record(out, filter);
}
void write_json(json::JsonWriter& out, const Source& source) { json::write_record(out, source); }
void write_json(json::JsonWriter& out, const Rule& rule) { json::write_record(out, rule); }
void write_json(json::JsonWriter& out, const RulesMessage& message) {
  json::write_record(out, message);
}
void write_json(json::JsonWriter& out, const RouterConfig& config) {
  json::write_record(out, config);
}

}  // namespace mavlen::api
