#pragma once

// JSON forms of marker strings, found by argument-dependent lookup from the engine's JSON
// writer and reader (json/json_writer.h, json/reader.h).
//
// MarkerString: {"regex": text, "capture": text, "ignore_case": boolean, "markers": {name: text}}
// with the keys in that order; all four are required when reading.
// StaticOrDynamic: {"Static": text} or {"Dynamic": MarkerString}; reading demands exactly one of
// the two keys.

#include "json/forward.h"
#include "router/marker_string.h"

namespace mavlen::router {

void write_json(json::JsonWriter& out, const MarkerString& marker_string);
bool read_json(json::Value& value, MarkerString& out);

void write_json(json::JsonWriter& out, const StaticOrDynamic& pattern);
bool read_json(json::Value& value, StaticOrDynamic& out);

}  // namespace mavlen::router
