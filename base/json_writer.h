#pragma once

// Compact JSON output: every JSON text the engine, the agent and the tools write.
//
// Keys come out in the order they are written; absent optional values are written as null (never
// left out). Strings escape only what JSON requires: '"', '\\', \b \f \n \r \t, and the other
// control characters as \u00xx with lower-case hex; '/' and non-ASCII bytes are copied as they
// are (texts are UTF-8).
//
// Writing a record: define, in the record's namespace,
//
//   void write_json(base::JsonWriter& out, const Marker& marker) {
//     out.begin_object();
//     out.field("name", marker.name);
//     out.field("regex", marker.regex);
//     out.field("transformers", marker.transformers);
//     out.end_object();
//   }
//
// `field` and `value` find write_json(JsonWriter&, const T&) by argument-dependent lookup;
// texts, booleans, integers, optionals (null when absent), vectors, sets of texts and maps of
// texts are provided here. The writer does not check that calls nest correctly.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view name);

  void string(std::string_view text);
  void boolean(bool flag);
  void null();
  void number(std::uint64_t number);
  void number(std::int64_t number);

  template <class T>
  void value(const T& v) {
    write_json(*this, v);
  }

  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    write_json(*this, v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  // Starts a new text, keeping the storage of the one written so far: a writer reused for text
  // after text stops allocating once it has grown.
  void clear() {
    out_.clear();
    needs_comma_ = false;
  }

 private:
  void separate();

  std::string out_;
  bool needs_comma_ = false;
};

// Appends `text` to `out` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);

inline void write_json(JsonWriter& out, std::string_view text) { out.string(text); }
inline void write_json(JsonWriter& out, const std::string& text) { out.string(text); }
inline void write_json(JsonWriter& out, const char* text) { out.string(text); }
inline void write_json(JsonWriter& out, bool flag) { out.boolean(flag); }
inline void write_json(JsonWriter& out, std::uint16_t number) { out.number(std::uint64_t{number}); }
inline void write_json(JsonWriter& out, std::uint32_t number) { out.number(std::uint64_t{number}); }
inline void write_json(JsonWriter& out, std::uint64_t number) { out.number(number); }
inline void write_json(JsonWriter& out, std::int64_t number) { out.number(number); }

template <class T>
void write_json(JsonWriter& out, const std::optional<T>& v) {
  if (v) {
    write_json(out, *v);
  } else {
    out.null();
  }
}

template <class T>
void write_json(JsonWriter& out, const std::vector<T>& items) {
  out.begin_array();
  for (const T& item : items) write_json(out, item);
  out.end_array();
}

// A set of texts is written as an array in ascending byte order.
void write_json(JsonWriter& out, const std::set<std::string>& items);

// A map of texts is written as an object, keys in ascending byte order.
void write_json(JsonWriter& out, const std::map<std::string, std::string>& items);

// The compact JSON text of `v`.
template <class T>
std::string to_json(const T& v) {
  JsonWriter out;
  write_json(out, v);
  return out.take();
}

}  // namespace base
