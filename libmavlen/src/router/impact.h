#pragma once

// Impact analysis: what a change set would change, for operators asking "if I publish these
// changes, which of my URLs change behaviour?".
//
//   json::Result<Impact> question = parse_impact(text);
//   std::vector<ImpactResultItem> items = impact(router, *question);
//   std::string json = json::to_json(items);
//
// For each example request, three traces: the router as it is (before), a copy with the change
// set applied (after), and a router holding only the new and updated rules (unique). The router
// itself is not changed; the cost is one copy of it for the duration of the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/rule.h"
#include "http/request.h"
#include "json/forward.h"
#include "json/result.h"
#include "router/trace.h"

namespace mavlen::router {

class Router;

// The JSON keys are "new", "update" and "delete"; the first and last are C++ keywords, hence
// the trailing underscores.
struct ChangeSet {
  std::vector<api::Rule> new_;
  std::vector<api::Rule> update;
  std::vector<std::string> delete_;  // rule ids

  bool operator==(const ChangeSet&) const = default;
};

struct ImpactExampleHeader {
  std::string name;
  std::string value;

  bool operator==(const ImpactExampleHeader&) const = default;
};

struct ImpactExample {
  std::string url;
  std::optional<std::string> method;  // absent counts as GET, and stays absent in the result
  std::optional<std::vector<ImpactExampleHeader>> headers;
  // Carried over into the result only.
  std::optional<std::uint16_t> response_status_code;
  bool must_match = false;

  bool operator==(const ImpactExample&) const = default;
};

struct Impact {
  ChangeSet change_set;
  std::vector<ImpactExample> examples;

  bool operator==(const Impact&) const = default;
};

struct ImpactResultItem {
  ImpactExample example;
  RouterTrace trace_unique;         // router holding only the new and updated rules
  RouterTrace trace_before_update;  // the router as it is
  RouterTrace trace_after_update;   // the router with the change set applied

  bool operator==(const ImpactResultItem&) const = default;
};

// Reads impact JSON. Required keys: "change_set", "examples", "new", "update", "delete", "url",
// "must_match", and "name" and "value" of each example header.
json::Result<Impact> parse_impact(std::string_view text);

// The request an example stands for, built for a router with `config`; nothing when its URL,
// method or a header would not make a valid HTTP request (control characters, a method or header
// name that is not a token, a header value with a line break, a URL that does not parse).
std::optional<http::Request> example_request(const api::RouterConfig& config,
                                             const ImpactExample& example);

// One item per example that could be built into a request, in example order. Rule ids of
// "delete" and "update" that the router does not hold change nothing. The router's routes are
// not changed; tracing it fills its lookup memos, as matching does.
std::vector<ImpactResultItem> impact(Router& router, const Impact& question);

bool read_json(json::Value& value, ChangeSet& out);
bool read_json(json::Value& value, ImpactExampleHeader& out);
bool read_json(json::Value& value, ImpactExample& out);
bool read_json(json::Value& value, Impact& out);

void write_json(json::JsonWriter& out, const ImpactExampleHeader& header);
void write_json(json::JsonWriter& out, const ImpactExample& example);
void write_json(json::JsonWriter& out, const ImpactResultItem& item);

}  // namespace mavlen::router
