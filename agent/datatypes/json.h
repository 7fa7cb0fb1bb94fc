#pragma once

// Compact JSON writing for the management API records.
//
// Strings are escaped by base::append_quoted (base/json_writer.h). Fields come out in the order
// they are added.
//
//   JsonObject o;
//   o.String("name", name);
//   o.Uint("updateInterval", 20);
//   std::string text = o.Finish();   // {"name":"...","updateInterval":20}

#include <cstdint>
#include <string>
#include <string_view>

namespace agent::datatypes {

// Builds one JSON object. Not thread-safe; one object per writer.
class JsonObject {
 public:
  JsonObject() : out_("{") {}

  void String(std::string_view key, std::string_view value);
  void Uint(std::string_view key, uint64_t value);
  void Int(std::string_view key, int64_t value);
  void Bool(std::string_view key, bool value);
  // `json` must already be one complete JSON value (for nested records).
  void Raw(std::string_view key, std::string_view json);

  // Closes the object and returns its text; the writer must not be used afterwards.
  std::string Finish();

 private:
  void Key(std::string_view key);

  std::string out_;
  bool first_ = true;
};

}  // namespace agent::datatypes
