#pragma once

// Routes: rules compiled for the router. route_from_rule precomputes every matching input of a
// rule (the escaped and sorted path and query, the host and path marker strings, the header
// conditions and the priority) so that matching never looks at the rule's texts again.
//
//   api::Rule rule = ...;
//   Route route = route_from_rule(std::move(rule), config);
//   route.path_and_query.static_text();   // "/caf%C3%A9?a=1&b=2" for /café with query b=2&a=1
//
// Conversion never fails: a header condition with an unknown word, a missing operand or (for
// "match_regex") no marker in its operand is dropped, and the route matches on its other inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "json/forward.h"
#include "router/marker_string.h"
#include "router/marker_string_json.h"

namespace mavlen::router {

// A header condition of a route, with its operand. The type order is the order of the condition
// words; header condition sets are ordered by it.
struct RouteHeaderKind {
  enum class Type : std::uint8_t {
    IsDefined,
    IsNotDefined,
    IsEquals,
    IsNotEqualTo,
    Contains,
    DoesNotContain,
    EndsWith,
    StartsWith,
    MatchRegex,
  };

  Type type = Type::IsDefined;
  // The operand of the text conditions (IsEquals ... StartsWith); empty for the others.
  std::string value;
  // The compiled operand of MatchRegex (always a marker string); absent for the others.
  std::optional<MarkerString> regex;

  bool operator==(const RouteHeaderKind&) const = default;
};

// Whether conditions of this type carry a text operand.
bool has_text_operand(RouteHeaderKind::Type type);

// The variant name written in route JSON: "IsDefined", "MatchRegex", ...
std::string_view kind_name(RouteHeaderKind::Type type);

// The condition word of the rule model: "is_defined", "match_regex", ...
std::string_view condition_word(RouteHeaderKind::Type type);

// The type a condition word stands for, or nothing for a word outside the list.
std::optional<RouteHeaderKind::Type> kind_from_word(std::string_view word);

struct RouteHeader {
  RouteHeaderKind kind;
  // The header name as written in the rule (case kept).
  std::string name;

  bool operator==(const RouteHeader&) const = default;
};

struct Route {
  // The rule itself, unchanged.
  api::Rule handler;
  std::optional<std::string> scheme;
  // Absent when the rule has no host.
  std::optional<StaticOrDynamic> host;
  std::optional<std::vector<std::string>> methods;
  StaticOrDynamic path_and_query;
  // The conditions that survived conversion, in rule order.
  std::vector<RouteHeader> headers;
  std::string id;
  // Minus the rule's rank: rank 10 gives -10.
  std::int64_t priority = 0;

  bool operator==(const Route&) const = default;
};

// Compiles `rule` for a router with `config`. Marker expressions and the path are percent-encoded
// with the control set, the query is replaced by its sorted text (marketing parameters kept),
// host and path follow the configuration's case flags, and text header operands are lower-cased
// when header case is ignored ("match_regex" operands only carry the flag).
Route route_from_rule(api::Rule rule, const api::RouterConfig& config);

// JSON forms written inside traces: a route is {"handler", "scheme", "host", "methods",
// "path_and_query", "headers", "id", "priority"}; StaticOrDynamic is {"Static": text} or
// {"Dynamic": marker string}; a marker string is {"regex", "capture", "ignore_case", "markers"}.
void write_json(json::JsonWriter& out, const RouteHeaderKind& kind);
void write_json(json::JsonWriter& out, const RouteHeader& header);
void write_json(json::JsonWriter& out, const Route& route);

}  // namespace mavlen::router
