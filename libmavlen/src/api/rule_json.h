#pragma once

// JSON form of the rule model: reading the rules message and the router configuration, and
// writing rules (inside traces) and configurations. Reading follows the strict rules of
// json/reader.h; writing puts keys in declaration order with absent values as null.

#include <string>
#include <string_view>

#include "api/rule.h"
#include "api/transformer.h"
#include "json/forward.h"
#include "json/result.h"

namespace mavlen::api {

// Parses the answer of the rules endpoint (rules under "hydra:member"). Fails as a whole, with the
// reader's message, on malformed JSON, a missing or repeated key, or a value of the wrong type or
// range.
json::Result<RulesMessage> parse_rules_message(std::string_view text);

// Parses a router configuration. All six keys are required; on failure the caller uses
// RouterConfig{} as a whole.
json::Result<RouterConfig> parse_router_config(std::string_view text);

// Record readers and writers, found by argument-dependent lookup from other JSON forms.
bool read_json(json::Value& value, Transformer& out);
bool read_json(json::Value& value, Marker& out);
bool read_json(json::Value& value, Header& out);
bool read_json(json::Value& value, HeaderFilter& out);
bool read_json(json::Value& value, BodyFilter& out);
bool read_json(json::Value& value, Source& out);
bool read_json(json::Value& value, Rule& out);
bool read_json(json::Value& value, RulesMessage& out);
bool read_json(json::Value& value, RouterConfig& out);

void write_json(json::JsonWriter& out, const Transformer& transformer);
void write_json(json::JsonWriter& out, const Marker& marker);
void write_json(json::JsonWriter& out, const Header& header);
void write_json(json::JsonWriter& out, const HeaderFilter& filter);
void write_json(json::JsonWriter& out, const BodyFilter& filter);
void write_json(json::JsonWriter& out, const Source& source);
void write_json(json::JsonWriter& out, const Rule& rule);
void write_json(json::JsonWriter& out, const RulesMessage& message);
void write_json(json::JsonWriter& out, const RouterConfig& config);

}  // namespace mavlen::api
