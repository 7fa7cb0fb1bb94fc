#pragma once

// One description of a record's JSON fields, used both to write the record and to read it, so
// that a field cannot be added to one and forgotten in the other.
//
// A record declares its fields once, in its own namespace, in the order they are written:
//
//   template <typename Visit, RecordOf<R> Self>  // Self is R or const R
//   void VisitJsonFields(Visit& visit, Self& r) {
//     visit("@id", r.ID);
//     visit("misconfigured", r.Misconfigured, FieldWrite::kOmitWhenFalse);
//     visit("project", r.Project);  // a nested record, written as an object
//   }
//
// Fields are texts, 64-bit integers, booleans or nested records. Writing emits every field in
// that order (base/json_writer.h); reading follows json_reader.h: unknown keys are skipped, a
// key given twice is an error, and missing or null fields keep their zero value.
//
// Include from .cpp files only (it includes simdjson through json_reader.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "agent/datatypes/json_reader.h"
#include "agent/result.h"
#include "base/json_writer.h"

namespace agent::datatypes {

// How a field is written; reading treats every field alike.
enum class FieldWrite {
  kAlways,
  kOmitWhenFalse,  // a boolean left out of the text while false
};

// `Self` is the record type R, read-write (for reading) or const (for writing).
template <typename Self, typename R>
concept RecordOf = std::is_same_v<std::remove_const_t<Self>, R>;

namespace record_json {

// Accepts any field; only used to tell records from other types.
struct FieldProbe {
  template <typename T>
  void operator()(std::string_view, const T&, FieldWrite = FieldWrite::kAlways) {}
};

}  // namespace record_json

template <typename R>
concept JsonRecord = requires(record_json::FieldProbe& probe, const R& r) {
  VisitJsonFields(probe, r);
};

template <JsonRecord R>
void write_json(base::JsonWriter& out, const R& record);
template <JsonRecord R>
Status ReadJsonField(JsonValue& value, R& record);

inline Status ReadJsonField(JsonValue& value, std::string& out) {
  return ReadJsonString(value, out);
}
inline Status ReadJsonField(JsonValue& value, uint64_t& out) { return ReadJsonUint64(value, out); }
inline Status ReadJsonField(JsonValue& value, int64_t& out) { return ReadJsonInt64(value, out); }
inline Status ReadJsonField(JsonValue& value, bool& out) { return ReadJsonBool(value, out); }

namespace record_json {

struct FieldWriter {
  base::JsonWriter& out;

  template <typename T>
  void operator()(std::string_view key, const T& value, FieldWrite mode = FieldWrite::kAlways) {
    if constexpr (std::is_same_v<T, bool>) {
      if (mode == FieldWrite::kOmitWhenFalse && !value) return;
    }
    out.field(key, value);
  }
};

// Reads the one field named `key`, when the record has it.
struct FieldReader {
  std::string_view key;
  JsonValue& value;
  Status status = Status::Ok();
  bool found = false;

  template <typename T>
  void operator()(std::string_view name, T& field, FieldWrite = FieldWrite::kAlways) {
    if (found || name != key) return;
    found = true;
    status = ReadJsonField(value, field);
  }
};

template <JsonRecord R>
FieldVisitor ReadFields(R& record) {
  return [&record](std::string_view key, JsonValue& value) -> Status {
    FieldReader reader{key, value};
    VisitJsonFields(reader, record);
    return reader.status;
  };
}

}  // namespace record_json

template <JsonRecord R>
void write_json(base::JsonWriter& out, const R& record) {
  out.begin_object();
  record_json::FieldWriter writer{out};
  VisitJsonFields(writer, record);
  out.end_object();
}

template <JsonRecord R>
Status ReadJsonField(JsonValue& value, R& record) {
  return ReadJsonObject(value, record_json::ReadFields(record));
}

// The compact JSON text of `record`.
template <JsonRecord R>
std::string WriteRecordJson(const R& record) {
  return base::to_json(record);
}

// Reads a record from a document that must be exactly one JSON object.
template <JsonRecord R>
Result<R> ReadRecordJson(std::string_view json) {
  R record;
  Status st = ReadJsonDocument(json, record_json::ReadFields(record));
  if (!st.ok()) return st.error();
  return record;
}

}  // namespace agent::datatypes
