#include "api/rule_json.h"

#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::api {

using json::field;

json::Result<RulesMessage> parse_rules_message(std::string_view text) {
  return json::parse<RulesMessage>(text);
}

json::Result<RouterConfig> parse_router_config(std::string_view text) {
  return json::parse<RouterConfig>(text);
}

bool read_json(json::Value& value, Transformer& out) {
  return value.object({field("type", out.type), field("options", out.options)});
}

bool read_json(json::Value& value, Marker& out) {
  return value.object({field("name", out.name), field("regex", out.regex),
                       field("transformers", out.transformers)});
}

bool read_json(json::Value& value, Header& out) {
  return value.object(
      {field("name", out.name), field("type", out.type), field("value", out.value)});
}

bool read_json(json::Value& value, HeaderFilter& out) {
  return value.object(
      {field("action", out.action), field("header", out.header), field("value", out.value)});
}

bool read_json(json::Value& value, BodyFilter& out) {
  return value.object({field("action", out.action), field("value", out.value),
                       field("element_tree", out.element_tree),
                       field("css_selector", out.css_selector)});
}

bool read_json(json::Value& value, Source& out) {
  return value.object({field("scheme", out.scheme), field("host", out.host),
                       field("path", out.path), field("query", out.query),
                       field("headers", out.headers), field("methods", out.methods),
                       field("response_status_codes", out.response_status_codes)});
}

bool read_json(json::Value& value, Rule& out) {
  return value.object({field("id", out.id), field("source", out.source),
                       field("target", out.target), field("redirect_code", out.redirect_code),
                       field("rank", out.rank), field("markers", out.markers),
                       field("body_filters", out.body_filters),
                       field("header_filters", out.header_filters)});
}

bool read_json(json::Value& value, RulesMessage& out) {
  return value.object({field("hydra:member", out.rules)});
}

bool read_json(json::Value& value, RouterConfig& out) {
  return value.object(
      {field("ignore_header_case", out.ignore_header_case),
       field("ignore_host_case", out.ignore_host_case),
       field("ignore_path_and_query_case", out.ignore_path_and_query_case),
       field("ignore_marketing_query_params", out.ignore_marketing_query_params),
       field("marketing_query_params", out.marketing_query_params),
       field("pass_marketing_query_params_to_target", out.pass_marketing_query_params_to_target)});
}

void write_json(json::JsonWriter& out, const Transformer& transformer) {
  out.begin_object();
  out.field("type", transformer.type);
  out.field("options", transformer.options);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Marker& marker) {
  out.begin_object();
  out.field("name", marker.name);
  out.field("regex", marker.regex);
  out.field("transformers", marker.transformers);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Header& header) {
  out.begin_object();
  out.field("name", header.name);
  out.field("type", header.type);
  out.field("value", header.value);
  out.end_object();
}

void write_json(json::JsonWriter& out, const HeaderFilter& filter) {
  out.begin_object();
  out.field("action", filter.action);
  out.field("header", filter.header);
  out.field("value", filter.value);
  out.end_object();
}

void write_json(json::JsonWriter& out, const BodyFilter& filter) {
  out.begin_object();
  out.field("action", filter.action);
  out.field("value", filter.value);
  out.field("element_tree", filter.element_tree);
  out.field("css_selector", filter.css_selector);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Source& source) {
  out.begin_object();
  out.field("scheme", source.scheme);
  out.field("host", source.host);
  out.field("path", source.path);
  out.field("query", source.query);
  out.field("headers", source.headers);
  out.field("methods", source.methods);
  out.field("response_status_codes", source.response_status_codes);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Rule& rule) {
  out.begin_object();
  out.field("id", rule.id);
  out.field("source", rule.source);
  out.field("target", rule.target);
  out.field("redirect_code", rule.redirect_code);
  out.field("rank", rule.rank);
  out.field("markers", rule.markers);
  out.field("body_filters", rule.body_filters);
  out.field("header_filters", rule.header_filters);
  out.end_object();
}

void write_json(json::JsonWriter& out, const RulesMessage& message) {
  out.begin_object();
  out.field("hydra:member", message.rules);
  out.end_object();
}

void write_json(json::JsonWriter& out, const RouterConfig& config) {
  out.begin_object();
  out.field("ignore_header_case", config.ignore_header_case);
  out.field("ignore_host_case", config.ignore_host_case);
  out.field("ignore_path_and_query_case", config.ignore_path_and_query_case);
  out.field("ignore_marketing_query_params", config.ignore_marketing_query_params);
  out.field("marketing_query_params", config.marketing_query_params);
  out.field("pass_marketing_query_params_to_target", config.pass_marketing_query_params_to_target);
  out.end_object();
}

}  // namespace mavlen::api
