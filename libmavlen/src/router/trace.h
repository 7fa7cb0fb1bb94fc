#pragma once

// Traces: the record of every decision the matcher chain took for one request, for operators
// asking "which rule matched this URL, and why did that other one not?".
//
//   RouterTrace trace = router.trace(request);
//   std::string json = json::to_json(trace);
//
// A trace owns its texts and shares the (immutable) routes it shows with the router: it stays
// valid after the router and the request are dropped, and tracing never copies the router.
//
// JSON: a Trace is one flat object, {"matched", "executed", "count", then the info's "type" and
// its fields (absent optional texts as null), then "children"}; a RouterTrace is
// {"match_traces": [...], "action_traces": [...]}.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "action/action.h"
#include "json/forward.h"
#include "router/request_matcher/header.h"
#include "router/route.h"

namespace mavlen::router::request_matcher {
// {"type": condition word, "value": operand}; the two conditions without operand write only "type".
void write_json(json::JsonWriter& out, const ValueCondition& condition);
}  // namespace mavlen::router::request_matcher

namespace mavlen::router {

// One header condition of a group as the trace saw it.
struct TraceInfoHeaderCondition {
  // Absent when the condition was not evaluated (an earlier one of its group was false).
  std::optional<bool> result;
  std::string name;  // lower-cased header name
  request_matcher::ValueCondition condition;
  // The result came from the request's memo (another group evaluated it first).
  bool cached = false;

  bool operator==(const TraceInfoHeaderCondition&) const = default;
};

// What a decision compared, one type per kind of decision; TraceInfo below lists them in the
// order of their JSON "type" words.
namespace trace_info {
struct Scheme {
  std::string request;
  std::optional<std::string> against;
  bool operator==(const Scheme&) const = default;
};
struct HostStatic {
  std::string request;
  std::optional<std::string> against;
  bool operator==(const HostStatic&) const = default;
};
struct HostRegex {
  bool operator==(const HostRegex&) const = default;
};
struct Method {
  std::string request;
  std::optional<std::string> against;
  bool operator==(const Method&) const = default;
};
struct HeaderGroup {
  std::vector<TraceInfoHeaderCondition> conditions;
  bool operator==(const HeaderGroup&) const = default;
};
struct PathAndQueryStatic {
  std::string request;
  bool operator==(const PathAndQueryStatic&) const = default;
};
struct PathAndQueryRegex {
  bool operator==(const PathAndQueryRegex&) const = default;
};
struct Regex {
  std::string request;
  std::string against;
  bool operator==(const Regex&) const = default;
};
// A route list reached by the request. The routes are shared with the router that was traced.
struct Storage {
  std::vector<std::shared_ptr<const Route>> routes;
  bool operator==(const Storage&) const = default;
};
}  // namespace trace_info

using TraceInfo =
    std::variant<trace_info::Scheme, trace_info::HostStatic, trace_info::HostRegex,
                 trace_info::Method, trace_info::HeaderGroup, trace_info::PathAndQueryStatic,
                 trace_info::PathAndQueryRegex, trace_info::Regex, trace_info::Storage>;

// The JSON "type" word of an info: "scheme", "host_static", ... "storage".
std::string_view trace_type(const TraceInfo& info);

// One decision of the matcher chain.
struct Trace {
  bool matched = false;     // the compared value matched (inner decisions: the branch was entered)
  bool executed = false;    // the comparison was carried out
  std::uint64_t count = 0;  // routes behind this decision
  TraceInfo info;
  // Decisions of the next level; only branches that were entered have any.
  std::vector<Trace> children;

  bool operator==(const Trace&) const = default;
};

struct RouterTrace {
  std::vector<Trace> match_traces;
  // The action as it grows, one step per route found, in resolution order.
  std::vector<action::TraceAction> action_traces;

  bool operator==(const RouterTrace&) const = default;
};

// Appends to `out` the routes of every Storage decision of `traces`, depth first, a decision's
// own routes before those of its children.
void collect_routes(const std::vector<Trace>& traces, std::vector<const Route*>& out);

// Whether `traces` hold any Storage decision with at least one route.
bool has_routes(std::span<const Trace> traces);

void write_json(json::JsonWriter& out, const TraceInfoHeaderCondition& condition);
void write_json(json::JsonWriter& out, const Trace& trace);
void write_json(json::JsonWriter& out, const RouterTrace& trace);

}  // namespace mavlen::router
