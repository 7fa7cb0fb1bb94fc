#pragma once

// Strict JSON reading for every engine JSON form, over simdjson On-Demand.
//
// The rules live here, in one place:
//  - unknown keys are ignored (their values must still be well-formed JSON);
//  - a listed key given twice is an error; so is a key given twice in a free-form object;
//  - a listed key that is missing is an error unless its field is a std::optional;
//  - null is accepted for std::optional fields and means absent;
//  - u16 fields accept JSON integers 0..65535 only (negative, larger, fractional, exponent or
//    quoted: error);
//  - keys may come in any order;
//  - nesting deeper than kMaxDepth, truncated input, invalid UTF-8 and bad escapes are errors;
//  - errors name the place ("hydra:member[0].rank: ..."), the expected type and the value found.
// A failed parse leaves nothing behind: `parse<T>` reads into a fresh T and returns it only on
// success; `parse_into` reads into an existing T, reusing its storage, and resets it on failure.
// Reading into a target that already holds values overwrites every listed key that is present and
// resets every optional key that is absent, so the result equals a fresh read. No exception
// escapes.
//
// Declaring a reader for a record: write, in the record's namespace,
//
//   bool read_json(json::Value& value, Marker& out) {
//     return value.object({json::field("name", out.name), json::field("regex", out.regex),
//                          json::field("transformers", out.transformers)});
//   }
//
// `field` makes a key required unless its target is a std::optional. Element and field types
// are read through `read_json(Value&, T&)`, found by argument-dependent lookup, so records nest
// freely (vectors, optionals, maps of texts and sets of texts are provided here).

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/result.h"

namespace mavlen::json {

// Deepest nesting of arrays and objects a document may have.
inline constexpr int kMaxDepth = 128;

class Value;

namespace detail {
struct Context;
template <class T>
bool read_erased(Value& value, void* target);
}  // namespace detail

// One key of a record: its JSON name, whether it must be present, where its value goes, and (for
// an optional key) how to make the target absent when the key is missing.
struct Field {
  std::string_view key;
  bool required;
  bool (*read)(Value&, void*);
  void* target;
  void (*reset)(void*) = nullptr;
};

// One JSON value of the document being read. Valid only during the read call that hands it out.
// Every read consumes the value; each method returns false after recording an error.
class Value {
 public:
  Value(void* impl, detail::Context* context, int depth)
      : impl_(impl), context_(context), depth_(depth) {}

  // True (and consumed) when the value is JSON null; false leaves it unread.
  bool is_null();

  bool read(std::string& out);
  bool read(bool& out);
  bool read(std::uint16_t& out);
  bool read(std::uint64_t& out);
  bool read(std::int64_t& out);

  // Reads an object as a record: `fields` lists the known keys. An unknown key's value is
  // checked for well-formedness and skipped. At most 64 fields.
  bool object(std::initializer_list<Field> fields);
  bool object(std::span<const Field> fields);

  // Reads an array, calling `element(value, context, index)` for each element in order.
  bool array(void* context, bool (*element)(Value&, void*, std::size_t));

  // Reads a free-form object, calling `member(key, value, context)` for each key in order.
  // A key given twice is an error.
  bool members(void* context, bool (*member)(std::string_view, Value&, void*));

  // Checks the value is well-formed JSON and discards it.
  bool skip();

  // Records `message` as the error of this value and returns false, for readers that check
  // content (an unknown enumeration word, say).
  bool fail(std::string_view message);

 private:
  void* impl_;
  detail::Context* context_;
  int depth_;
};

inline bool read_json(Value& value, std::string& out) { return value.read(out); }
inline bool read_json(Value& value, bool& out) { return value.read(out); }
inline bool read_json(Value& value, std::uint16_t& out) { return value.read(out); }
inline bool read_json(Value& value, std::uint64_t& out) { return value.read(out); }
inline bool read_json(Value& value, std::int64_t& out) { return value.read(out); }

// An optional outside a record (an array element, say): null means absent.
template <class T>
bool read_json(Value& value, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  return read_json(value, out.emplace());
}

template <class T>
bool read_json(Value& value, std::vector<T>& out) {
  out.clear();
  return value.array(&out, [](Value& element, void* context, std::size_t) {
    auto& vector = *static_cast<std::vector<T>*>(context);
    return read_json(element, vector.emplace_back());
  });
}

// A set of texts is read from an array; repeated texts collapse.
bool read_json(Value& value, std::set<std::string>& out);

// An object whose values are texts.
bool read_json(Value& value, std::map<std::string, std::string>& out);

namespace detail {
template <class T>
bool read_erased(Value& value, void* target) {
  return read_json(value, *static_cast<T*>(target));
}

// A value already present is read into in place, so that its storage is reused.
template <class T>
bool read_optional_erased(Value& value, void* target) {
  auto& out = *static_cast<std::optional<T>*>(target);
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!out) out.emplace();
  return read_json(value, *out);
}

template <class T>
void reset_optional_erased(void* target) {
  static_cast<std::optional<T>*>(target)->reset();
}

// Reads the document `text` (any size; copied into padded storage) with `read` on its root value;
// on failure fills `error`. Trailing content after the root value is an error.
bool parse_document(std::string_view text, void* target, bool (*read)(Value&, void*),
                    std::string& error);
}  // namespace detail

// A required key.
template <class T>
Field field(std::string_view key, T& target) {
  return Field{key, true, &detail::read_erased<T>, &target};
}

// An optional key: missing or null leaves the target absent.
template <class T>
Field field(std::string_view key, std::optional<T>& target) {
  return Field{key, false, &detail::read_optional_erased<T>, &target,
               &detail::reset_optional_erased<T>};
}

// Parses `text` as one JSON document into a new T through read_json(Value&, T&).
template <class T>
Result<T> parse(std::string_view text) {
  T out{};
  std::string error;
  if (!detail::parse_document(text, &out, &detail::read_erased<T>, error)) {
    return Error(std::move(error));
  }
  return out;
}

// Parses `text` into `out`, which keeps its storage (texts and vectors keep their capacity where
// the readers reuse elements), so that a target read into again and again stops allocating once
// grown. On failure `out` is reset to a fresh T and the error is returned.
template <class T>
base::Status parse_into(std::string_view text, T& out) {
  std::string error;
  if (!detail::parse_document(text, &out, &detail::read_erased<T>, error)) {
    out = T{};
    return Error(std::move(error));
  }
  return base::Status::Ok();
}

}  // namespace mavlen::json
