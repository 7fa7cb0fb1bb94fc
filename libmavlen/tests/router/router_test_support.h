/*
 * Lets a test name just the rule or request fields it cares about and leaves the rest to defaults.
 * A builder then carries the spec field by field into the library's own type. Matched routes can
 * be flattened into one string, so a test compares text instead of pointers.
 */
#pragma once

// Rule and request builders shared by the router tests.

#include <optional>
#include <string>
#include <vector>

#include "api/rule.h"
#include "http/request.h"
#include "router/route.h"

namespace mavlen::router::testing {

struct RuleSpec {
  // The one field without a default of its own; left out, it is an empty string.
  std::string id;
  std::string path = "/";
  std::optional<std::string> query = {};
  std::optional<std::string> host = {};
  std::optional<std::string> scheme = {};
  std::optional<std::vector<std::string>> methods = {};
  std::optional<std::vector<api::Header>> headers = {};
  std::optional<std::vector<api::Marker>> markers = {};
  std::uint16_t rank = 0;
};

// The spec comes in by value so its strings and vectors can be moved on; a caller that passes a
// const spec pays for a copy and keeps its own intact.
inline api::Rule make_rule(RuleSpec spec) {
  api::Rule rule;
  rule.id = std::move(spec.id);
  rule.source.path = std::move(spec.path);
  rule.source.query = std::move(spec.query);
  rule.source.host = std::move(spec.host);
  rule.source.scheme = std::move(spec.scheme);
  rule.source.methods = std::move(spec.methods);
  rule.source.headers = std::move(spec.headers);
  rule.markers = std::move(spec.markers);
  rule.rank = spec.rank;
  return rule;
}

struct RequestSpec {
  std::string path = "/";
  std::optional<std::string> host = {};
  std::optional<std::string> scheme = {};
  std::optional<std::string> method = {};
  std::vector<http::Header> headers = {};
};

inline http::Request make_request(const RequestSpec& spec) {
  // The parameter is a reference, so the view points into the caller's spec and not into a local
  // copy that would die on return.
  auto opt = [](const std::optional<std::string>& text) -> std::optional<std::string_view> {
    if (text) {
      return std::string_view(*text);
    }
    return std::nullopt;
  };
  return http::Request::from_parts(spec.path, opt(spec.host), opt(spec.scheme), opt(spec.method),
                                   spec.headers);
}

// "id,id,..." of matched routes, in match order.
inline std::string ids(const std::vector<const Route*>& routes) {
  std::string out;
  for (const Route* route : routes) {
    if (!out.empty()) {
      out += ',';
    }
    out += route->id;
  }
  return out;
}

}  // namespace mavlen::router::testing
