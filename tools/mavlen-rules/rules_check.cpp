/*
 * Compiles a rule into a route and reports what failed or was lost on the way. check_rule() first
 * runs the route's patterns through RE2 to get the reasons for failures, then compares the header
 * conditions and markers written in the rule with those found in the route. The pattern passes
 * also gather the marker names in use, so the marker check has to come last.
 */
#include "tools/mavlen-rules/rules_check.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <set>

#include "router/route.h"

namespace tools::rules {
namespace {

using mavlen::router::MarkerString;
using mavlen::router::RouteHeaderKind;

// RE2's reason when `pattern` does not compile, as the router would compile it; empty when it
// does.
std::string compile_error(const std::string& pattern, bool ignore_case) {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingUTF8);
  options.set_case_sensitive(!ignore_case);
  // The reason is returned to the caller, so RE2 must not log the same error as well.
  options.set_log_errors(false);
  const re2::RE2 expression(pattern, options);
  return expression.ok() ? std::string() : expression.error();
}

void collect_markers(const MarkerString& marker_string, std::set<std::string>& used) {
  for (const auto& [name, group] : marker_string.markers) used.insert(name);
}

// Why the compilation drops a header condition, or empty when it keeps it.
std::string dropped_reason(const mavlen::api::Header& header, const mavlen::router::Route& route,
                           std::size_t& kept) {
  // kept is the index of the next route header not yet paired, so calls must follow the order of
  // the rule's conditions and share one counter. If the rule has A, B, C and the route kept A, C,
  // then B is compared with C, fails and leaves kept at 1, where C finds its match.
  if (kept < route.headers.size() && route.headers[kept].name == header.name &&
      mavlen::router::condition_word(route.headers[kept].kind.type) == header.type) {
    ++kept;
    return {};
  }
  const auto type = mavlen::router::kind_from_word(header.type);
  if (!type) return fmt::format("unknown condition \"{}\"", header.type);
  if (!header.value) return fmt::format("condition \"{}\" has no value", header.type);
  // Reached by elimination: the condition word is known and a value is present.
  return fmt::format("condition \"{}\" has no marker in its value \"{}\"", header.type,
                     *header.value);
}

}  // namespace

std::vector<RuleProblem> check_rule(const mavlen::api::Rule& rule,
                                    const mavlen::api::RouterConfig& config) {
  std::vector<RuleProblem> problems;
  auto report = [&](std::string message) { problems.push_back({rule.id, std::move(message)}); };
  const mavlen::router::Route route = mavlen::router::route_from_rule(rule, config);
  std::set<std::string> used;

  if (route.host) {
    if (const MarkerString* host = route.host->marker_string()) {
      // Names are collected before compiling, so a broken pattern does not also cause its markers
      // to be reported as absent. A host without a marker string has nothing to compile and skips
      // both steps.
      collect_markers(*host, used);
      const std::string error = compile_error("^" + host->regex + "$", host->ignore_case);
      if (!error.empty()) report(fmt::format("host pattern does not compile: {}", error));
    }
  }
  if (const MarkerString* path = route.path_and_query.marker_string()) {
    collect_markers(*path, used);
    const std::string error = compile_error("^" + path->regex + "$", path->ignore_case);
    if (!error.empty()) report(fmt::format("path pattern does not compile: {}", error));
  }
  for (const auto& header : route.headers) {
    // Other condition kinds carry no pattern to compile, and the pattern pointer is dereferenced
    // below.
    if (header.kind.type != RouteHeaderKind::Type::MatchRegex || !header.kind.regex) continue;
    collect_markers(*header.kind.regex, used);
    // Header patterns are matched case-sensitively and unanchored.
    const std::string error = compile_error(header.kind.regex->regex, false);
    if (!error.empty()) {
      report(fmt::format("header \"{}\" pattern does not compile: {}", header.name, error));
    }
  }
  if (rule.source.headers) {
    std::size_t kept = 0;
    for (const auto& header : *rule.source.headers) {
      const std::string reason = dropped_reason(header, route, kept);
      if (!reason.empty()) {
        report(fmt::format("header condition on \"{}\" dropped: {}", header.name, reason));
      }
    }
  }
  if (rule.markers) {
    for (const auto& marker : *rule.markers) {
      // Markers count as used when they occur in the host, the path or a header pattern that the
      // route kept.
      if (!used.contains(marker.name)) {
        report(fmt::format("marker \"{}\" never occurs in the source", marker.name));
      }
    }
  }
  return problems;
}

}  // namespace tools::rules
