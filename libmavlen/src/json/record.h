#pragma once

// A record's JSON fields described once, for both its reader and its writer, so that a field
// cannot be added to one and forgotten in the other.
//
// A record declares, in its namespace and in the order its keys are written,
//
//   template <class Visit, class Self>  // Self is the record, const when writing
//   void visit_fields(Visit& visit, Self& marker) {
//     visit("name", marker.name);
//     visit("regex", marker.regex);
//   }
//
// and its read_json / write_json become read_record / write_record. Reading follows
// Value::object (a std::optional member is an optional key, every other key is required);
// writing emits every key, null for an absent optional.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::json {

// Reads `value` as the object whose keys `visit_fields` lists for `out`.
template <class R>
bool read_record(Value& value, R& out) {
  std::array<Field, 64> fields{};
  std::size_t count = 0;
  auto collect = [&](std::string_view key, auto& member) { fields[count++] = field(key, member); };
  visit_fields(collect, out);
  return value.object(std::span<const Field>(fields.data(), count));
}

// Writes `record` as an object, its keys in `visit_fields` order.
template <class R>
void write_record(JsonWriter& out, const R& record) {
  out.begin_object();
  auto write = [&](std::string_view key, const auto& member) { out.field(key, member); };
  visit_fields(write, record);
  out.end_object();
}

}  // namespace mavlen::json
