/*
 * Writes traces as JSON and gathers the routes recorded in them. Each decision becomes one object:
 * trace_type gives its type word, write_info_fields adds the fields of its kind, and its children
 * are written the same way inside it. collect_routes and has_routes walk the same tree of
 * decisions and look for routes only in Storage infos.
 */
#include "router/trace.h"

#include "api/rule_json.h"
#include "json/json_writer.h"

namespace mavlen::router {
namespace {

// Joins several lambdas into one callable for std::visit, where overload resolution picks the
// lambda by the alternative's type.
template <class... Visitors>
struct Overloaded : Visitors... {
  using Visitors::operator()...;
};
template <class... Visitors>
Overloaded(Visitors...) -> Overloaded<Visitors...>;

void write_request_against(json::JsonWriter& out, const std::string& request,
                           const std::optional<std::string>& against) {
  out.field("request", request);
  out.field("against", against);
}

// The info's fields, after its "type", inside the decision's object.
void write_info_fields(json::JsonWriter& out, const TraceInfo& info) {
  // Each alternative needs a lambda here, or the visit does not compile; the two empty ones are
  // for kinds that have no fields beyond the type word.
  std::visit(
      Overloaded{
          [&](const trace_info::Scheme& i) { write_request_against(out, i.request, i.against); },
          [&](const trace_info::HostStatic& i) {
            write_request_against(out, i.request, i.against);
          },
          [&](const trace_info::HostRegex&) {},
          [&](const trace_info::Method& i) { write_request_against(out, i.request, i.against); },
          [&](const trace_info::HeaderGroup& i) { out.field("conditions", i.conditions); },
          [&](const trace_info::PathAndQueryStatic& i) { out.field("request", i.request); },
          [&](const trace_info::PathAndQueryRegex&) {},
          [&](const trace_info::Regex& i) {
            out.field("request", i.request);
            out.field("against", i.against);
          },
          [&](const trace_info::Storage& i) {
            out.key("routes");
            out.begin_array();
            // Dereferenced without a check, so a Storage must hold no null route.
            for (const auto& route : i.routes) write_json(out, *route);
            out.end_array();
          },
      },
      info);
}

}  // namespace

std::string_view trace_type(const TraceInfo& info) {
  // The words follow the order of the TraceInfo alternatives: index 0 is "scheme", index 8
  // "storage". The assertion below compares only the counts, so reordering the alternatives
  // requires reordering the words by hand.
  static constexpr std::string_view kWords[] = {
      "scheme",       "host_static",           "host_regex",           "method",
      "header_group", "path_and_query_static", "path_and_query_regex", "regex",
      "storage"};
  static_assert(std::size(kWords) == std::variant_size_v<TraceInfo>);
  return kWords[info.index()];
}

// Does not clear `out`, and a route recorded under two Storage decisions is appended twice. The
// pointers are borrowed from the traces' shared routes.
void collect_routes(const std::vector<Trace>& traces, std::vector<const Route*>& out) {
  for (const Trace& trace : traces) {
    if (const auto* storage = std::get_if<trace_info::Storage>(&trace.info)) {
      for (const auto& route : storage->routes) out.push_back(route.get());
    }
    collect_routes(trace.children, out);
  }
}

bool has_routes(std::span<const Trace> traces) {
  for (const Trace& trace : traces) {
    if (const auto* storage = std::get_if<trace_info::Storage>(&trace.info)) {
      // An empty Storage does not settle the answer; its children and the remaining decisions are
      // still searched.
      if (!storage->routes.empty()) return true;
    }
    if (has_routes(trace.children)) return true;
  }
  return false;
}

void write_json(json::JsonWriter& out, const TraceInfoHeaderCondition& condition) {
  out.begin_object();
  out.field("result", condition.result);
  out.field("name", condition.name);
  out.field("condition", condition.condition);
  out.field("cached", condition.cached);
  out.end_object();
}

// The kind's fields sit beside the common ones, not in a nested object; a kind without fields
// gives {"matched": false, "executed": true, "count": 2, "type": "host_regex", "children": []}.
void write_json(json::JsonWriter& out, const Trace& trace) {
  out.begin_object();
  out.field("matched", trace.matched);
  out.field("executed", trace.executed);
  out.field("count", trace.count);
  out.field("type", trace_type(trace.info));
  write_info_fields(out, trace.info);
  out.field("children", trace.children);
  out.end_object();
}

void write_json(json::JsonWriter& out, const RouterTrace& trace) {
  out.begin_object();
  out.field("match_traces", trace.match_traces);
  out.field("action_traces", trace.action_traces);
  out.end_object();
}

}  // namespace mavlen::router

namespace mavlen::router::request_matcher {

void write_json(json::JsonWriter& out, const ValueCondition& condition) {
  using Type = RouteHeaderKind::Type;
  out.begin_object();
  out.field("type", condition_word(condition.type));
  // Not the same test as has_text_operand, which is false for MatchRegex: that type writes its
  // operand here too.
  if (condition.type != Type::IsDefined && condition.type != Type::IsNotDefined) {
    out.field("value", condition.operand);
  }
  out.end_object();
}

}  // namespace mavlen::router::request_matcher
