#pragma once

// The settings store: the configuration file as a tree of typed values, merged over the defaults.
//
// Keys of mappings are stored in lower case (keys are matched without regard to case) and kept
// sorted. Scalars keep their YAML type (plain `5` is a number, quoted "5" a text) so that the
// configuration string shows values as written, and so that the lenient conversions below know
// what they start from.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/result.h"

namespace agent::configuration {

struct Value {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kText, kList, kMap };

  Kind kind = Kind::kNull;
  std::string text;  // scalars: the text as written in the file
  bool boolean = false;
  int64_t integer = 0;     // kInt
  uint64_t unsigned_ = 0;  // kUint: integers above INT64_MAX
  double real = 0;         // kFloat
  std::vector<Value> list;
  std::map<std::string, Value> map;

  static Value Text(std::string s);
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value List(std::vector<Value> items);
  static Value Map(std::map<std::string, Value> entries = {});

  bool IsNull() const { return kind == Kind::kNull; }
  bool IsScalar() const { return kind != Kind::kList && kind != Kind::kMap && kind != Kind::kNull; }

  // The entry `key` of a mapping, or nullptr when this is no mapping or the key is absent.
  const Value* Find(std::string_view key) const;
};

// Bounds of a parsed document. YAML aliases share one node however often they are used, so a
// few hundred bytes can describe billions of values, and an alias inside its own anchor describes
// an infinite tree: the bounds apply to the tree with every alias expanded.
struct YamlLimits {
  std::size_t max_values = 100000;        // scalars, lists and mappings (mapping keys included)
  std::size_t max_text_bytes = 4u << 20;  // all scalar texts and mapping keys together
  std::size_t max_depth = 32;             // lists and mappings inside one another
};

// Parses YAML text. The top level must be a mapping (an empty document gives an empty mapping).
// Errors carry the parser's message, or name the bound that was passed; an alias used inside the
// node it refers to is an error ("alias cycle").
Result<Value> ParseYaml(const std::string& text, const YamlLimits& limits = {});

// Puts `over` on top of `base`: mappings are merged key by key, anything else in `over` replaces
// what `base` holds; a null in `over` leaves the value of `base` in place.
void Merge(Value& base, const Value& over);

// Compact JSON of a value: mapping keys in their (sorted) order, scalars by type, texts escaped
// only where JSON requires it. Fails for values JSON cannot carry (infinities, NaN).
Result<std::string> ToJson(const Value& value);

// Lenient conversions into field types. `key` names the setting in error texts.
//   text:     texts as they are; numbers and booleans as written; null is empty.
//   boolean:  booleans; numbers (non-zero is true); texts 1 t T TRUE true True / 0 f F FALSE
//             false False, empty is false; null is false.
//   unsigned: non-negative numbers; texts in decimal (or 0x.. / 0o.. / 0.. octal), empty is 0;
//             booleans as 1 and 0; null is 0.
//   list of texts: a sequence of scalars; one text split at commas (empty gives no items);
//             any other scalar as a list of one; null is empty.
Result<std::string> ToText(const Value& v, std::string_view key);
Result<bool> ToBool(const Value& v, std::string_view key);
Result<uint64_t> ToUint64(const Value& v, std::string_view key);
Result<std::vector<std::string>> ToTextList(const Value& v, std::string_view key);

}  // namespace agent::configuration
