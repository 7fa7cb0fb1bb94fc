#pragma once

// Forward declarations of the JSON reader's value and the writer, for headers that declare
// read_json / write_json for their records.

namespace base {
class JsonWriter;
}  // namespace base

namespace mavlen::json {
class Value;
using base::JsonWriter;
}  // namespace mavlen::json
