/*
 * Appends fields to one growing string that starts as an open brace. Each public add method calls
 * Key first, which places the comma and the quoted key, and then appends its value; Finish closes
 * the brace and gives the string away.
 */
#include "agent/datatypes/json.h"

#include <charconv>

#include "base/json_writer.h"

namespace agent::datatypes {

void JsonObject::Key(std::string_view key) {
  if (!first_) out_.push_back(',');
  first_ = false;
  base::append_quoted(out_, key);
  out_.push_back(':');
}

void JsonObject::String(std::string_view key, std::string_view value) {
  Key(key);
  base::append_quoted(out_, value);
}

void JsonObject::Uint(std::string_view key, uint64_t value) {
  Key(key);
  // The longest 64-bit values take 20 characters, sign included, so the conversion always fits and
  // its error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonObject::Int(std::string_view key, int64_t value) {
  Key(key);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void JsonObject::Bool(std::string_view key, bool value) {
  Key(key);
  out_ += value ? "true" : "false";
}

void JsonObject::Raw(std::string_view key, std::string_view json) {
  Key(key);
  out_ += json;
}

std::string JsonObject::Finish() {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace agent::datatypes
