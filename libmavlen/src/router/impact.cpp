/*
 * Answers an impact question by replaying its example requests through three routers and
 * collecting the traces. parse_impact reads the question through the read_json overloads below;
 * impact then prepares the changed copy and the router of changed rules once, before the first
 * example. Each example passes through example_request, which checks it and builds one request
 * that all three routers trace. The write_json overloads turn the collected items back into JSON.
 */
#include "router/impact.h"

#include <algorithm>
#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

#include "api/rule_json.h"
#include "json/json_writer.h"
#include "json/reader.h"
#include "json/record.h"
#include "router/router.h"

namespace mavlen::router {
namespace {

using json::field;

// Bytes from 0x80 up do not count as controls, so UTF-8 text passes is_field_value and is_url;
// is_token refuses those bytes itself.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// RFC 9110 token characters (method and header names).
bool is_token(std::string_view text) {
  // std::all_of is true for an empty range, so without this test an empty method or header name
  // would pass as a token.
  if (text.empty()) return false;
  return std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || is_control(c)) return false;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A field value may hold horizontal tabs but no other control character (no line break).
bool is_field_value(std::string_view text) {
  // An empty value passes, since none_of holds for an empty range.
  return std::none_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c != '\t' && is_control(c);
  });
}

// Only a first filter: a space, for instance, passes here, and the structure of the URL is left to
// split_url.
bool is_url(std::string_view text) {
  return !text.empty() && std::none_of(text.begin(), text.end(), [](char ch) {
    return is_control(static_cast<unsigned char>(ch));
  });
}

// The view points into the caller's string, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (text) return std::string_view(*text);
  return std::nullopt;
}

}  // namespace

json::Result<Impact> parse_impact(std::string_view text) { return json::parse<Impact>(text); }

std::optional<http::Request> example_request(const api::RouterConfig& config,
                                             const ImpactExample& example) {
  // All text is checked before the request is built, so one bad header rejects the whole example
  // instead of being left out of it.
  if (!is_url(example.url)) return std::nullopt;
  if (example.method && !is_token(*example.method)) return std::nullopt;
  if (example.headers) {
    for (const ImpactExampleHeader& header : *example.headers) {
      if (!is_token(header.name) || !is_field_value(header.value)) return std::nullopt;
    }
  }
  auto parts = http::split_url(example.url);
  if (!parts) return std::nullopt;
  http::Request request = http::Request::for_router(
      config, parts->path_and_query, view(parts->host), view(parts->scheme), view(example.method));
  // Headers are added one by one in the example's order, with the router's own header case
  // setting, so that they are treated as its configuration asks.
  if (example.headers) {
    for (const ImpactExampleHeader& header : *example.headers) {
      request.add_header(header.name, header.value, config.ignore_header_case);
    }
  }
  return request;
}

std::vector<ImpactResultItem> impact(Router& router, const Impact& question) {
  // Neither copy gets a cache preparation: each is traced only once per example.
  std::unique_ptr<Router> after = router.clone();
  // Built with the same configuration as the real router, so its traces differ because of the
  // rules it holds and not because of its settings.
  Router unique(router.config());
  const ChangeSet& changes = question.change_set;
  // Removals come before insertions, so an updated rule replaces its old self. With rules a, b and
  // c, deleting a and updating b leaves c, and the loop below then adds the new b. An id both
  // deleted and listed as new ends up present.
  for (const std::string& id : changes.delete_) after->remove(id);
  for (const api::Rule& rule : changes.update) after->remove(rule.id);
  for (const auto* rules : {&changes.update, &changes.new_}) {
    for (const api::Rule& rule : *rules) {
      // The route is built twice so that each router gets one of its own.
      after->insert(route_from_rule(rule, router.config()));
      unique.insert(route_from_rule(rule, router.config()));
    }
  }

  std::vector<ImpactResultItem> items;
  items.reserve(question.examples.size());
  for (const ImpactExample& example : question.examples) {
    std::optional<http::Request> request = example_request(router.config(), example);
    // A skipped example leaves no gap: if the second of three is bad, items 0 and 1 belong to
    // examples 0 and 2. Results must therefore be paired by the example stored in each item, not
    // by position.
    if (!request) continue;
    ImpactResultItem item;
    item.example = example;
    item.trace_unique = unique.trace(*request);
    item.trace_before_update = router.trace(*request);
    item.trace_after_update = after->trace(*request);
    items.push_back(std::move(item));
  }
  return items;
}

bool read_json(json::Value& value, ChangeSet& out) {
  return value.object(
      {field("new", out.new_), field("update", out.update), field("delete", out.delete_)});
}

bool read_json(json::Value& value, Impact& out) {
  return value.object({field("change_set", out.change_set), field("examples", out.examples)});
}

void write_json(json::JsonWriter& out, const ImpactResultItem& item) {
  out.begin_object();
  out.field("example", item.example);
  out.field("trace_unique", item.trace_unique);
  out.field("trace_before_update", item.trace_before_update);
  out.field("trace_after_update", item.trace_after_update);
  out.end_object();
}

// Self is deduced as const or non-const, so this one list of fields serves both write_record and
// read_record and the two cannot drift apart. The constraint keeps the template from accepting
// other record types.
template <class Visit, class Self>
void visit_fields(Visit& visit, Self& header) requires
    std::same_as<std::remove_const_t<Self>, ImpactExampleHeader> {
  visit("name", header.name);
  visit("value", header.value);
}

bool read_json(json::Value& value, ImpactExampleHeader& out) {
  return json::read_record(value, out);
}

void write_json(json::JsonWriter& out, const ImpactExampleHeader& header) {
  json::write_record(out, header);
}

// A field added to ImpactExample has to be listed here too, or it is neither read nor written.
template <class Visit, json::record_of<ImpactExample> Self>
void visit_fields(Visit& visit, Self& example) {
  visit("url", example.url);
  visit("method", example.method);
  visit("headers", example.headers);
  visit("response_status_code", example.response_status_code);
  visit("must_match", example.must_match);
}

bool read_json(json::Value& value, ImpactExample& out) { return json::read_record(value, out); }

void write_json(json::JsonWriter& out, const ImpactExample& example) {
  json::write_record(out, example);
}

}  // namespace mavlen::router
