/*
 * Holds the settings as a tree of values and covers its life: parsing YAML, merging one tree over
 * another, converting single values and writing JSON. A parsed scalar keeps its source text beside
 * the typed value, so text conversions and error messages show what the file said. The YAML graph
 * is turned into a tree by a converter that charges values and bytes as it goes, because aliases
 * can make a small file expand enormously. Exceptions of yaml-cpp are caught in ParseYaml and
 * become error results.
 */
#include "agent/configuration/settings.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "base/json_writer.h"

namespace agent::configuration {

namespace {

// Changes ASCII letters only; other bytes, such as those of UTF-8 sequences, pass through
// untouched.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Character-class helpers for the YAML core schema forms.
bool AllOf(std::string_view s, bool (*pred)(char)) {
  // An empty text belongs to no class, which keeps a lone "+" or "-" from passing as an integer.
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool IsRealText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  bool int_digits = i > int_start;
  size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t f = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    frac_digits = i - f;
  }
  // One side of the point must have a digit: "5." and ".5" pass, "." and "-" do not.
  if (!int_digits && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t e = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == e) return false;
  }
  // The whole text must be used up, so "1.2.3" stays a text.
  return i == s.size();
}

bool IsNullText(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool ParseBoolText(const std::string& s, bool& out) {
  if (s == "true" || s == "True" || s == "TRUE") {
    out = true;
    return true;
  }
  if (s == "false" || s == "False" || s == "FALSE") {
    out = false;
    return true;
  }
  return false;
}

// Integer forms of the YAML 1.2 core schema: decimal with sign, 0o octal, 0x hexadecimal.
bool ParseIntText(const std::string& s, Value& v) {
  int base;
  std::string digits = s;
  std::string_view unsigned_part = s;
  // The sign is set aside for the decimal test only. "-0x10" therefore matches no integer form and
  // ends up as a text.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) unsigned_part.remove_prefix(1);
  if (AllOf(unsigned_part, IsDigit)) {
    // Leading zeros do not mean octal here: a plain 010 is ten.
    base = 10;
  } else if (s.size() > 2 && s.rfind("0o", 0) == 0 &&
             AllOf(std::string_view(s).substr(2), IsOctal)) {
    base = 8;
    // strtoll does not know the 0o prefix, so it is cut off.
    digits = s.substr(2);
  } else if (s.size() > 2 && s.rfind("0x", 0) == 0 && AllOf(std::string_view(s).substr(2), IsHex)) {
    base = 16;
    digits = s.substr(2);
  } else {
    return false;
  }
  errno = 0;
  char* end = nullptr;
  long long i = std::strtoll(digits.c_str(), &end, base);
  if (errno == 0) {
    v.kind = Value::Kind::kInt;
    v.integer = i;
    return true;
  }
  // Values from 9223372036854775808 to 18446744073709551615 fit only the unsigned type. Negative
  // texts must not get here, because strtoull accepts a minus sign and wraps the result.
  if (digits[0] != '-') {
    errno = 0;
    unsigned long long u = std::strtoull(digits.c_str(), &end, base);
    if (errno == 0) {
      v.kind = Value::Kind::kUint;
      v.unsigned_ = u;
      return true;
    }
  }
  // Too large for 64 bits: kept as a floating-point number.
  v.kind = Value::Kind::kFloat;
  v.real = std::strtod(s.c_str(), nullptr);
  return true;
}

bool ParseFloatText(const std::string& s, Value& v) {
  // The form is checked first because strtod alone would also accept texts such as "inf" and
  // "nan", which have no leading dot and are not numbers in YAML.
  if (IsRealText(s)) {
    v.real = std::strtod(s.c_str(), nullptr);
  } else if (s == ".inf" || s == ".Inf" || s == ".INF" || s == "+.inf" || s == "+.Inf" ||
             s == "+.INF" || s == "-.inf" || s == "-.Inf" || s == "-.INF") {
    v.real = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v.real = std::nan("");
  } else {
    return false;
  }
  v.kind = Value::Kind::kFloat;
  return true;
}

Value ScalarValue(const YAML::Node& node) {
  Value v;
  v.text = node.Scalar();
  const std::string& tag = node.Tag();
  const std::string core = "tag:yaml.org,2002:";
  // yaml-cpp tags a quoted scalar "!" and a plain one "?", so "123" in quotes stays a text while
  // 123 is tried as a number.
  if (tag == "!" || tag == core + "str") {
    v.kind = Value::Kind::kText;
    return v;
  }
  bool b;
  // The order matters: the float form also matches "12", so integers are tried before it. An
  // explicit tag limits the attempt to its own type, and a scalar that does not fit is kept as a
  // text.
  if ((tag == "?" || tag == core + "null") && IsNullText(v.text)) {
    v.kind = Value::Kind::kNull;
  } else if ((tag == "?" || tag == core + "bool") && ParseBoolText(v.text, b)) {
    v.kind = Value::Kind::kBool;
    v.boolean = b;
  } else if ((tag == "?" || tag == core + "int") && ParseIntText(v.text, v)) {
  } else if ((tag == "?" || tag == core + "float") && ParseFloatText(v.text, v)) {
  } else {
    v.kind = Value::Kind::kText;
  }
  return v;
}

// Turns the parsed YAML graph into a tree of values within the document bounds. Aliases are
// expanded here, so this is where their cost shows and is charged.
class Converter {
 public:
  explicit Converter(const YamlLimits& limits) : limits_(limits) {}

  Result<Value> Convert(const YAML::Node& node) {
    // Charged before descending, so nested aliases that stand for millions of values are stopped
    // on the way, not after they have been built.
    if (Status st = Charge(node, 1, 0); !st) return st.error();
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return Value();
      case YAML::NodeType::Scalar:
        // Adds only the bytes, as the node was already counted above.
        if (Status st = Charge(node, 0, node.Scalar().size()); !st) return st.error();
        return ScalarValue(node);
      case YAML::NodeType::Sequence:
      case YAML::NodeType::Map:
        break;
    }
    if (Status st = Enter(node); !st) return st.error();
    Result<Value> out = node.IsSequence() ? Sequence(node) : Mapping(node);
    // Undoes the push in Enter on success and failure alike. Only the current path stays listed,
    // so two aliases side by side may share one anchor.
    ancestors_.pop_back();
    return out;
  }

 private:
  Result<Value> Sequence(const YAML::Node& node) {
    Value v;
    v.kind = Value::Kind::kList;
    for (const auto& item : node) {
      auto c = Convert(item);
      if (!c) return c;
      v.list.push_back(std::move(*c));
    }
    return v;
  }

  Result<Value> Mapping(const YAML::Node& node) {
    Value v;
    v.kind = Value::Kind::kMap;
    for (const auto& kv : node) {
      if (!kv.first.IsScalar()) {
        return Error(
            fmt::format("line {}: a mapping key must be a scalar", kv.first.Mark().line + 1));
      }
      // A key counts as a value of its own: `a: 1` costs two values and two bytes, besides one
      // value for the mapping.
      if (Status st = Charge(kv.first, 1, kv.first.Scalar().size()); !st) return st.error();
      auto c = Convert(kv.second);
      if (!c) return c;
      // Keys that differ only in case fall together, and the one visited last replaces the others.
      v.map[Lower(kv.first.Scalar())] = std::move(*c);
    }
    return v;
  }

  // A list or mapping that is its own ancestor can only be reached through an alias inside its
  // anchor: expanding it would never end.
  Status Enter(const YAML::Node& node) {
    for (const YAML::Node& a : ancestors_) {
      // Compares node identity, not content: an alias yields the very node that its anchor names.
      if (a.is(node)) {
        return Error(
            fmt::format("line {}: an alias refers to a node that contains it (alias cycle)",
                        node.Mark().line + 1));
      }
    }
    // With max_depth 2, a mapping inside the top mapping is accepted and a third level refused.
    // This also bounds the recursion of Merge and AppendJson over the finished tree.
    if (ancestors_.size() >= limits_.max_depth) {
      return Error(fmt::format("line {}: lists and mappings nest deeper than {} levels",
                               node.Mark().line + 1, limits_.max_depth));
    }
    ancestors_.push_back(node);
    return Status::Ok();
  }

  Status Charge(const YAML::Node& node, std::size_t values, std::size_t bytes) {
    values_ += values;
    bytes_ += bytes;
    if (values_ > limits_.max_values) {
      return Error(fmt::format("line {}: the file holds more than {} values (aliases expanded)",
                               node.Mark().line + 1, limits_.max_values));
    }
    if (bytes_ > limits_.max_text_bytes) {
      return Error(
          fmt::format("line {}: the file holds more than {} bytes of text (aliases expanded)",
                      node.Mark().line + 1, limits_.max_text_bytes));
    }
    return Status::Ok();
  }

  // Only a reference, so the limits must outlive the converter; in ParseYaml it lasts for a single
  // expression.
  const YamlLimits& limits_;
  std::size_t values_ = 0;
  std::size_t bytes_ = 0;
  std::vector<YAML::Node> ancestors_;  // the lists and mappings being converted, outermost first
};

// On an error `out` is left with a partial document, which ToJson discards.
Status AppendJson(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      out += "null";
      break;
    case Value::Kind::kBool:
      out += v.boolean ? "true" : "false";
      break;
    case Value::Kind::kInt:
      // Numbers are written from the parsed value, so 0x10 in the file comes out as 16.
      out += std::to_string(v.integer);
      break;
    case Value::Kind::kUint:
      out += std::to_string(v.unsigned_);
      break;
    case Value::Kind::kFloat:
      // JSON has no form for infinity or NaN.
      if (!std::isfinite(v.real)) {
        return Error(fmt::format("unsupported value: {}", v.text));
      }
      out += fmt::format("{}", v.real);
      break;
    case Value::Kind::kText:
      base::append_quoted(out, v.text);
      break;
    case Value::Kind::kList: {
      out += '[';
      bool first = true;
      for (const auto& item : v.list) {
        if (!first) out += ',';
        first = false;
        if (Status s = AppendJson(out, item); !s) return s;
      }
      out += ']';
      break;
    }
    case Value::Kind::kMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.map) {
        if (!first) out += ',';
        first = false;
        base::append_quoted(out, k);
        out += ':';
        if (Status s = AppendJson(out, item); !s) return s;
      }
      out += '}';
      break;
    }
  }
  return Status::Ok();
}

const char* KindName(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "a boolean";
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat:
      return "a number";
    case Value::Kind::kText:
      return "a text";
    case Value::Kind::kList:
      return "a list";
    case Value::Kind::kMap:
      return "a mapping";
  }
  return "a value";
}

Error TypeError(std::string_view key, const Value& v, std::string_view want) {
  // Scalars are quoted as written, for example 'cache' expected an unsigned number but got "big".
  // Lists and mappings have no single source text, so their kind is named.
  if (v.IsScalar()) {
    return Error(fmt::format("'{}' expected {} but got \"{}\"", key, want, v.text));
  }
  return Error(fmt::format("'{}' expected {} but got {}", key, want, KindName(v)));
}

}  // namespace

Value Value::Text(std::string s) {
  Value v;
  v.kind = Kind::kText;
  v.text = std::move(s);
  return v;
}

Value Value::Bool(bool b) {
  Value v;
  v.kind = Kind::kBool;
  v.boolean = b;
  // Filled in as if read from a file, because ToText returns `text` for scalars.
  v.text = b ? "true" : "false";
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind = Kind::kInt;
  v.integer = i;
  v.text = std::to_string(i);
  return v;
}

Value Value::List(std::vector<Value> items) {
  Value v;
  v.kind = Kind::kList;
  v.list = std::move(items);
  return v;
}

Value Value::Map(std::map<std::string, Value> entries) {
  Value v;
  v.kind = Kind::kMap;
  v.map = std::move(entries);
  return v;
}

const Value* Value::Find(std::string_view key) const {
  // A value that is not a mapping simply has no entries, so callers can look up a key before
  // checking the kind. The pointer returned below belongs to this tree.
  if (kind != Kind::kMap) return nullptr;
  auto it = map.find(std::string(key));
  return it == map.end() ? nullptr : &it->second;
}

Result<Value> ParseYaml(const std::string& text, const YamlLimits& limits) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  Result<Value> v = Error("");
  // Reading the nodes can throw as well, so the conversion is guarded like the parse.
  try {
    v = Converter(limits).Convert(root);
  } catch (const YAML::Exception& e) {
    return Error(e.what());
  }
  if (!v) return v;
  // An empty file, or one with only comments, counts as a mapping without entries.
  if (v->IsNull()) return Value::Map();
  if (v->kind != Value::Kind::kMap) return Error("the top level of the file is not a mapping");
  return v;
}

void Merge(Value& base, const Value& over) {
  // A null never overrides: `cache:` with nothing after it leaves the default in place.
  if (over.IsNull()) return;
  if (base.kind == Value::Kind::kMap && over.kind == Value::Kind::kMap) {
    for (const auto& [k, v] : over.map) {
      auto it = base.map.find(k);
      if (it == base.map.end()) {
        // A key unknown to `base` is copied even if its value is null, so readers of the merged
        // tree must still expect nulls.
        base.map[k] = v;
      } else {
        Merge(it->second, v);
      }
    }
    return;
  }
  // Everything but two mappings is replaced whole, whatever its kind was: merging the list [b]
  // over [a] gives [b], not [a, b].
  base = over;
}

Result<std::string> ToJson(const Value& value) {
  std::string out;
  if (Status s = AppendJson(out, value); !s) return s.error();
  return out;
}

Result<std::string> ToText(const Value& v, std::string_view key) {
  if (v.IsNull()) return std::string();
  // Returns the source text instead of formatting the number, so an unquoted 007 remains "007".
  if (v.IsScalar()) return v.text;
  return TypeError(key, v, "a text");
}

Result<bool> ToBool(const Value& v, std::string_view key) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return v.boolean;
    case Value::Kind::kInt:
      return v.integer != 0;
    case Value::Kind::kUint:
      return v.unsigned_ != 0;
    case Value::Kind::kFloat:
      return v.real != 0;
    case Value::Kind::kText: {
      const std::string& s = v.text;
      if (s.empty()) return false;
      if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True")
        return true;
      if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        return false;
      }
      // Other common words are refused: yes and on are texts here, not booleans.
      return TypeError(key, v, "a boolean");
    }
    default:
      return TypeError(key, v, "a boolean");
  }
}

Result<uint64_t> ToUint64(const Value& v, std::string_view key) {
  switch (v.kind) {
    case Value::Kind::kNull:
      return uint64_t{0};
    case Value::Kind::kBool:
      return uint64_t{v.boolean ? 1u : 0u};
    case Value::Kind::kInt:
      if (v.integer < 0) return TypeError(key, v, "an unsigned number");
      return static_cast<uint64_t>(v.integer);
    case Value::Kind::kUint:
      return v.unsigned_;
    case Value::Kind::kFloat:
      // Written as a negated comparison so that NaN is refused too. The upper bound is 2^64, from
      // which the cast below would be undefined; fractions are dropped, so 2.9 gives 2.
      if (!(v.real >= 0) || v.real >= 18446744073709551616.0) {
        return TypeError(key, v, "an unsigned number");
      }
      return static_cast<uint64_t>(v.real);
    case Value::Kind::kText: {
      if (v.text.empty()) return uint64_t{0};
      // Quoted numbers follow other rules than plain ones: a leading zero means octal, so "0755"
      // gives 493, while an unquoted 0755 was already parsed as decimal 755.
      std::string s = v.text;
      int base = 10;
      if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s = s.substr(2);
      } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s = s.substr(2);
      } else if (s.size() > 1 && s[0] == '0') {
        base = 8;
        s = s.substr(1);
      }
      // strtoull alone would skip leading spaces and accept signs, wrapping "-1" to a huge number.
      // Digits too high for the base, as in "09", pass this test and are caught below by `end`.
      if (!AllOf(s, IsHex)) return TypeError(key, v, "an unsigned number");
      errno = 0;
      char* end = nullptr;
      unsigned long long u = std::strtoull(s.c_str(), &end, base);
      if (errno != 0 || *end != '\0') return TypeError(key, v, "an unsigned number");
      return static_cast<uint64_t>(u);
    }
    default:
      return TypeError(key, v, "an unsigned number");
  }
}

Result<std::vector<std::string>> ToTextList(const Value& v, std::string_view key) {
  std::vector<std::string> out;
  switch (v.kind) {
    case Value::Kind::kNull:
      return out;
    case Value::Kind::kList:
      for (size_t i = 0; i < v.list.size(); ++i) {
        // The index goes into the key, so an error names the entry, as in 'project_keys[2]'.
        auto t = ToText(v.list[i], fmt::format("{}[{}]", key, i));
        if (!t) return t.error();
        out.push_back(std::move(*t));
      }
      return out;
    case Value::Kind::kText: {
      if (v.text.empty()) return out;
      size_t start = 0;
      while (true) {
        size_t comma = v.text.find(',', start);
        // Without a further comma the count is huge and substr stops at the end of the text.
        // Nothing is trimmed or skipped: "a,,b" gives three entries, the middle one empty.
        out.push_back(v.text.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
    case Value::Kind::kMap:
      return TypeError(key, v, "a list of texts");
    default:
      // A single number or boolean becomes a list of one entry, as written in the file.
      out.push_back(v.text);
      return out;
  }
}

}  // namespace agent::configuration
