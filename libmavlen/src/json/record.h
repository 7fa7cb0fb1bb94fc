#pragma once

// A record's JSON fields described once, for both its reader and its writer, so that a field
// cannot be added to one and forgotten in the other.
//
// A record declares, in its namespace and in the order its keys are written,
//
//   template <class Visit, json::record_of<Marker> Self>  // Marker, const when writing
//   void visit_fields(Visit& visit, Self& marker) {
//     visit("name", marker.name);
//     visit("regex", marker.regex);
//   }
//
// and its read_json / write_json become read_record / write_record. Reading follows
// Value::object (a std::optional member is an optional key, every other key is required);
// writing emits every key, null for an absent optional.

#include <cassert>
#include <concepts>
#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "json/json_writer.h"
#include "json/reader.h"

namespace mavlen::json {

// `Self` is the record type R, read-write (for reading) or const (for writing): the constraint
// that picks a record's visit_fields overload.
template <class Self, class R>
concept record_of = std::same_as<std::remove_const_t<Self>, R>;

// Keys a record may list.
inline constexpr std::size_t kMaxRecordFields = 16;

// Reads `value` as the object whose keys `visit_fields` lists for `out`.
template <class R>
bool read_record(Value& value, R& out) {
  // Left uninitialised: this runs for every object of every document read, and clearing room
  // for keys that are never written costs more than reading a small object.
  union Slots {
    Slots() {}
    Field items[kMaxRecordFields];
  } slots;
  std::size_t count = 0;
  auto collect = [&](std::string_view key, auto& member) {
    assert(count < kMaxRecordFields && "a record lists at most kMaxRecordFields keys");
    std::construct_at(&slots.items[count++], field(key, member));
  };
  visit_fields(collect, out);
  return value.object(std::span<const Field>(slots.items, count));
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
