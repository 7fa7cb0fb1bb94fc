#pragma once

// Strict reading of the management API records with simdjson On-Demand.
//
// Include from .cpp files only (simdjson's header is large). Readers visit the fields of an
// object in document order; a key given twice is an error, unknown keys are skipped by simply not
// reading their value, and null leaves the destination at its previous (zero) value.
//
// Thread safety: each thread uses its own parser; calls never share state.

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/result.h"

namespace agent::datatypes {

using JsonValue = simdjson::ondemand::value;
// Called once per field; return an error to stop reading.
using FieldVisitor = std::function<Status(std::string_view key, JsonValue& value)>;

// Parses `text`, which must be exactly one JSON object, and visits its fields.
Status ReadJsonDocument(std::string_view text, const FieldVisitor& visit);
// Visits the fields of a nested object; null is accepted and visits nothing.
Status ReadJsonObject(JsonValue& value, const FieldVisitor& visit);

// Whether `text` is exactly one well-formed JSON value (validated in full).
Status CheckJsonSyntax(std::string_view text);

Status ReadJsonString(JsonValue& value, std::string& out);
Status ReadJsonUint64(JsonValue& value, uint64_t& out);
Status ReadJsonInt64(JsonValue& value, int64_t& out);
Status ReadJsonBool(JsonValue& value, bool& out);

}  // namespace agent::datatypes
