#pragma once

// The rule model: what the management API publishes for a project, as read from JSON. These are
// plain records; reading and writing their JSON lives in rule_json.h, compilation into routes
// elsewhere in the router.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/transformer.h"

namespace mavlen::api {

// A header condition of a rule's source. `type` is one of the condition words
// ("is_defined", "is_not_defined", "is_equals", "is_not_equal_to", "contains",
// "does_not_contain", "ends_with", "starts_with", "match_regex"); any other word is kept as read
// and dropped when the rule is compiled.
struct Header {
  std::string name;
  std::string type;
  std::optional<std::string> value;

  bool operator==(const Header&) const = default;
};

// A named placeholder: "@name" in a source stands for text matching `regex`.
struct Marker {
  std::string name;
  std::string regex;
  std::optional<std::vector<Transformer>> transformers;

  bool operator==(const Marker&) const = default;
};

// Response header rewriting step.
struct HeaderFilter {
  std::string action;
  std::string header;
  std::string value;

  bool operator==(const HeaderFilter&) const = default;
};

// Response body rewriting step.
struct BodyFilter {
  std::string action;
  std::string value;
  std::vector<std::string> element_tree;
  std::optional<std::string> css_selector;

  bool operator==(const BodyFilter&) const = default;
};

// What a request must look like for a rule to apply.
struct Source {
  std::optional<std::string> scheme;
  std::optional<std::string> host;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::vector<Header>> headers;
  std::optional<std::vector<std::string>> methods;
  std::optional<std::vector<std::uint16_t>> response_status_codes;

  bool operator==(const Source&) const = default;
};

struct Rule {
  std::string id;
  Source source;
  std::optional<std::string> target;
  std::optional<std::uint16_t> redirect_code;
  std::uint16_t rank = 0;
  std::optional<std::vector<Marker>> markers;
  std::optional<std::vector<BodyFilter>> body_filters;
  std::optional<std::vector<HeaderFilter>> header_filters;

  bool operator==(const Rule&) const = default;
};

// The answer of the management API's rules endpoint; the rules live under "hydra:member".
struct RulesMessage {
  std::vector<Rule> rules;

  bool operator==(const RulesMessage&) const = default;
};

// Tunes case folding and marketing query parameters for one router. A default-constructed value
// is the default configuration.
struct RouterConfig {
  bool ignore_header_case = false;
  bool ignore_host_case = false;
  bool ignore_path_and_query_case = false;
  bool ignore_marketing_query_params = true;
  std::set<std::string> marketing_query_params = {"utm_source", "utm_medium", "utm_campaign",
                                                  "utm_term", "utm_content"};
  bool pass_marketing_query_params_to_target = true;

  bool operator==(const RouterConfig&) const = default;
};

// The version of the rule model this engine reads.
inline constexpr char kRuleApiVersion[] = "2.0.0";

}  // namespace mavlen::api
