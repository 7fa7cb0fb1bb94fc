/*
 * Turns a rule into the route that requests are compared with, and writes routes as JSON.
 * route_from_rule builds the path and query text, compiles host and path as marker strings, and
 * passes each header through route_header, keeping only those that yield a condition. The rule is
 * read throughout and moved into the route at the very end. One table ties each condition type to
 * its JSON name and its rule word; it is indexed by type in one direction and searched by word in
 * the other.
 */
#include "router/route.h"

#include "router/marker_string_json.h"

#include <array>
#include <utility>

#include "api/rule_json.h"
#include "http/query.h"
#include "json/json_writer.h"
#include "text/unicode_case.h"

namespace mavlen::router {
namespace {

using Type = RouteHeaderKind::Type;

struct KindNames {
  Type type;
  std::string_view name;
  std::string_view word;
};

// Entries must stand in the order of RouteHeaderKind::Type, because kind_name and condition_word
// use the enum value as the index: Contains is 4, so it has to be the fifth entry. A type added to
// the enum needs its entry at the same position here.
constexpr std::array<KindNames, 9> kKinds = {{
    {Type::IsDefined, "IsDefined", "is_defined"},
    {Type::IsNotDefined, "IsNotDefined", "is_not_defined"},
    {Type::IsEquals, "IsEquals", "is_equals"},
    {Type::IsNotEqualTo, "IsNotEqualTo", "is_not_equal_to"},
    {Type::Contains, "Contains", "contains"},
    {Type::DoesNotContain, "DoesNotContain", "does_not_contain"},
    {Type::EndsWith, "EndsWith", "ends_with"},
    {Type::StartsWith, "StartsWith", "starts_with"},
    {Type::MatchRegex, "MatchRegex", "match_regex"},
}};

// A fresh list per use: compile_marker_string reorders its own copy.
std::vector<MarkerPattern> marker_patterns(const api::Rule& rule) {
  std::vector<MarkerPattern> patterns;
  if (!rule.markers) {
    return patterns;
  }
  patterns.reserve(rule.markers->size());
  for (const api::Marker& marker : *rule.markers) {
    // Escaped with the same set as the path text, so that a non-ASCII letter is spelled alike in
    // both: é is %C3%A9 in the expression and in the path.
    patterns.push_back(
        {marker.name, http::percent_encode(marker.regex, http::EncodeSet::kControl)});
  }
  return patterns;
}

std::string path_and_query_text(const api::Source& source) {
  std::string text = http::percent_encode(source.path, http::EncodeSet::kControl);
  if (source.query) {
    std::string sorted = http::sorted_query_text(*source.query);
    // A query whose sorted text is empty adds no '?', so the path "/a" stays "/a".
    if (!sorted.empty()) {
      text += '?';
      text += sorted;
    }
  }
  return text;
}

std::optional<RouteHeader> route_header(const api::Header& header,
                                        const std::vector<MarkerPattern>& markers,
                                        const api::RouterConfig& config) {
  const std::optional<Type> type = kind_from_word(header.type);
  if (!type) {
    return std::nullopt;
  }
  RouteHeader out;
  out.name = header.name;
  out.kind.type = *type;
  // Returns ahead of the operand check, since these two need none; an operand given anyway is
  // ignored.
  if (*type == Type::IsDefined || *type == Type::IsNotDefined) {
    return out;
  }
  if (!header.value) {
    return std::nullopt;
  }
  if (*type == Type::MatchRegex) {
    StaticOrDynamic compiled =
        compile_marker_string(*header.value, markers, config.ignore_header_case);
    const MarkerString* marker_string = compiled.marker_string();
    // An operand without a marker has no marker string; the condition is then dropped, not
    // compared as plain text.
    if (marker_string == nullptr) {
      return std::nullopt;
    }
    out.kind.regex = *marker_string;
    return out;
  }
  out.kind.value = config.ignore_header_case ? text::to_lower(*header.value) : *header.value;
  return out;
}

}  // namespace

bool has_text_operand(Type type) {
  return type != Type::IsDefined && type != Type::IsNotDefined && type != Type::MatchRegex;
}

// Requires a declared Type value: the table is indexed without a bounds check.
std::string_view kind_name(Type type) { return kKinds[static_cast<std::size_t>(type)].name; }

std::string_view condition_word(Type type) { return kKinds[static_cast<std::size_t>(type)].word; }

// Compares the exact text, case included: "contains" is found, "Contains" is not.
std::optional<Type> kind_from_word(std::string_view word) {
  for (const KindNames& kind : kKinds) {
    if (kind.word == word) {
      return kind.type;
    }
  }
  return std::nullopt;
}

Route route_from_rule(api::Rule rule, const api::RouterConfig& config) {
  Route route;
  const api::Source& source = rule.source;
  route.methods = source.methods;
  route.scheme = source.scheme;
  if (source.host) {
    route.host =
        compile_marker_string(*source.host, marker_patterns(rule), config.ignore_host_case);
  }
  route.path_and_query = compile_marker_string(path_and_query_text(source), marker_patterns(rule),
                                               config.ignore_path_and_query_case);
  if (source.headers) {
    // One list serves all headers, because route_header only reads it.
    const std::vector<MarkerPattern> markers = marker_patterns(rule);
    for (const api::Header& header : *source.headers) {
      if (auto converted = route_header(header, markers, config)) {
        route.headers.push_back(std::move(*converted));
      }
    }
  }
  route.id = rule.id;
  // Widened before the minus, so the negation happens in signed 64 bits whatever the rank's own
  // type: rank 3 gives -3, not a wrapped unsigned value.
  route.priority = -static_cast<std::int64_t>(rule.rank);
  // Has to come last: `source` refers into `rule`, and the id and rank are read from it too.
  route.handler = std::move(rule);
  return route;
}

// A condition without operand is a bare string, "IsDefined"; the others are an object with the
// name as its single key, as in {"Contains": "x"}.
void write_json(json::JsonWriter& out, const RouteHeaderKind& kind) {
  if (kind.type == Type::IsDefined || kind.type == Type::IsNotDefined) {
    out.string(kind_name(kind.type));
    return;
  }
  out.begin_object();
  out.key(kind_name(kind.type));
  if (kind.type == Type::MatchRegex) {
    if (kind.regex) {
      write_json(out, *kind.regex);
    } else {
      out.null();
    }
  } else {
    out.string(kind.value);
  }
  out.end_object();
}

void write_json(json::JsonWriter& out, const RouteHeader& header) {
  out.begin_object();
  out.field("kind", header.kind);
  out.field("name", header.name);
  out.end_object();
}

void write_json(json::JsonWriter& out, const Route& route) {
  out.begin_object();
  out.field("handler", route.handler);
  out.field("scheme", route.scheme);
  out.field("host", route.host);
  out.field("methods", route.methods);
  out.field("path_and_query", route.path_and_query);
  out.field("headers", route.headers);
  out.field("id", route.id);
  out.field("priority", route.priority);
  out.end_object();
}

}  // namespace mavlen::router
