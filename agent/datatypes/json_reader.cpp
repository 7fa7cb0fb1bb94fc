/*
 * Walks JSON objects field by field and passes each key and value to a visitor, which typically
 * calls one of the ReadJson functions to fetch the value. Values are read lazily from the text and
 * the parser's buffers, so they must be consumed inside the visitor call. Errors travel back as
 * Status, with the field name added at each level of nesting.
 */
#include "agent/datatypes/json_reader.h"

#include <vector>

namespace agent::datatypes {
namespace {

Error JsonError(simdjson::error_code code) {
  return Error(std::string("json: ") + simdjson::error_message(code));
}

// True (and nothing read) when the value is null.
Result<bool> IsNull(JsonValue& value) {
  simdjson::ondemand::json_type type;
  if (auto err = value.type().get(type)) return JsonError(err);
  return type == simdjson::ondemand::json_type::null;
}

Status VisitFields(simdjson::ondemand::object& object, const FieldVisitor& visit) {
  std::vector<std::string> seen;
  for (auto field : object) {
    std::string_view key;
    if (auto err = field.unescaped_key().get(key)) return JsonError(err);
    std::string owned(key);
    for (const auto& s : seen) {
      if (s == owned) return Error("json: key \"" + owned + "\" given twice");
    }
    JsonValue value;
    if (auto err = field.value().get(value)) return JsonError(err);
    Status st = visit(owned, value);
    if (!st.ok()) return st.error().Wrap("json: field \"" + owned + "\"");
    // Moved only now because the error text above still needs the key.
    seen.push_back(std::move(owned));
  }
  return Status::Ok();
}

}  // namespace

Status ReadJsonDocument(std::string_view text, const FieldVisitor& visit) {
  // Kept per thread so its buffers are reused. A parser serves one document at a time, so a
  // visitor must not call ReadJsonDocument again on the same thread.
  thread_local simdjson::ondemand::parser parser;
  // simdjson reads a little past the end of its input, hence the padded copy; it must outlive the
  // document and its values.
  simdjson::padded_string padded(text);
  simdjson::ondemand::document doc;
  if (auto err = parser.iterate(padded).get(doc)) return JsonError(err);
  simdjson::ondemand::object object;
  if (auto err = doc.get_object().get(object)) return JsonError(err);
  Status st = VisitFields(object, visit);
  if (!st.ok()) return st;
  // Past the end of the document there is no location; anything else is trailing content.
  const char* rest = nullptr;
  // For example, {"a":1} x still has a location at the x and is refused.
  if (doc.current_location().get(rest) == simdjson::SUCCESS) {
    return Error("json: unexpected content after the object");
  }
  return Status::Ok();
}

// Uses the DOM parser because it validates the whole text, while On-Demand checks skipped values
// only loosely.
Status CheckJsonSyntax(std::string_view text) {
  thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (auto err = parser.parse(text.data(), text.size()).get(root)) return JsonError(err);
  return Status::Ok();
}

Status ReadJsonObject(JsonValue& value, const FieldVisitor& visit) {
  auto null = IsNull(value);
  // This tests whether the type lookup failed; the answer itself is read with *null.
  if (!null) return null.error();
  if (*null) return Status::Ok();
  simdjson::ondemand::object object;
  if (auto err = value.get_object().get(object)) return JsonError(err);
  return VisitFields(object, visit);
}

Status ReadJsonString(JsonValue& value, std::string& out) {
  auto null = IsNull(value);
  if (!null) return null.error();
  if (*null) return Status::Ok();
  std::string_view s;
  if (auto err = value.get_string().get(s)) return JsonError(err);
  // The view points into the parser's buffer, so the text is copied out.
  out.assign(s);
  return Status::Ok();
}

Status ReadJsonUint64(JsonValue& value, uint64_t& out) {
  auto null = IsNull(value);
  if (!null) return null.error();
  if (*null) return Status::Ok();
  // Negative numbers and fractions such as 1.5 are errors here, not rounded or wrapped.
  if (auto err = value.get_uint64().get(out)) return JsonError(err);
  return Status::Ok();
}

Status ReadJsonInt64(JsonValue& value, int64_t& out) {
  auto null = IsNull(value);
  if (!null) return null.error();
  if (*null) return Status::Ok();
  if (auto err = value.get_int64().get(out)) return JsonError(err);
  return Status::Ok();
}

Status ReadJsonBool(JsonValue& value, bool& out) {
  auto null = IsNull(value);
  if (!null) return null.error();
  if (*null) return Status::Ok();
  if (auto err = value.get_bool().get(out)) return JsonError(err);
  return Status::Ok();
}

}  // namespace agent::datatypes
