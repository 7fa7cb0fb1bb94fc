#include "json/reader.h"

#include <simdjson.h>

#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

namespace mavlen::json {

namespace ondemand = simdjson::ondemand;

namespace detail {

// Error of the read in progress. The path is collected while the failure unwinds, deepest
// segment first, so a successful read pays nothing for it.
struct Context {
  std::string message;
  std::vector<std::string> path;  // "key" or "[index]", innermost first
};

}  // namespace detail

namespace {

// Longest excerpt of an offending value quoted in an error message.
constexpr std::size_t kMaxExcerpt = 40;

// Documents above this size are read with a parser of their own, so that the per-thread parser
// does not keep a large buffer alive.
constexpr std::size_t kSharedParserLimit = std::size_t{1} << 20;

ondemand::value& as_simdjson(void* impl) { return *static_cast<ondemand::value*>(impl); }

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_token(std::string_view token) {
  while (!token.empty() && is_json_space(token.back())) token.remove_suffix(1);
  return token;
}

// Cuts at most kMaxExcerpt bytes without splitting a UTF-8 sequence.
std::string excerpt(std::string_view token) {
  if (token.size() <= kMaxExcerpt) return std::string(token);
  std::size_t end = kMaxExcerpt;
  while (end > 0 && (static_cast<unsigned char>(token[end]) & 0xC0) == 0x80) --end;
  return std::string(token.substr(0, end)) + "...";
}

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view s) {
  std::size_t i = 0;
  auto digit = [&](std::size_t at) { return at < s.size() && s[at] >= '0' && s[at] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == s.size();
}

std::string_view type_name(ondemand::json_type type) {
  switch (type) {
    case ondemand::json_type::object:
      return "an object";
    case ondemand::json_type::array:
      return "an array";
    case ondemand::json_type::string:
      return "a string";
    case ondemand::json_type::number:
      return "a number";
    case ondemand::json_type::boolean:
      return "a boolean";
    case ondemand::json_type::null:
      return "null";
  }
  return "a value";
}

std::string compose(detail::Context& context) {
  // Deep documents would give paths longer than any reader wants to see; the outer part is
  // what locates the problem.
  constexpr std::size_t kMaxSegments = 16;
  std::string where;
  std::size_t written = 0;
  for (auto it = context.path.rbegin(); it != context.path.rend(); ++it) {
    if (written++ == kMaxSegments) {
      where += "...";
      break;
    }
    if (!where.empty() && (*it)[0] != '[') where += '.';
    where += *it;
  }
  if (where.empty()) return std::move(context.message);
  return where + ": " + context.message;
}

}  // namespace

namespace {

// Helpers that need Value's internals go through these free functions with the raw pieces.
struct Access {
  ondemand::value& value;
  detail::Context& context;
  int depth;

  bool fail(std::string message) {
    context.message = std::move(message);
    return false;
  }

  bool fail(simdjson::error_code error) {
    return fail(std::string("malformed JSON: ") + simdjson::error_message(error));
  }

  // A short description of what the value is, for "expected X, got Y".
  std::string describe(ondemand::json_type type) {
    if (type == ondemand::json_type::object || type == ondemand::json_type::array) {
      return std::string(type_name(type));
    }
    return excerpt(trim_token(value.raw_json_token()));
  }

  // Checks the value has `expected` type; records "expected <what>, got <value>" otherwise.
  bool expect(ondemand::json_type expected, std::string_view what) {
    ondemand::json_type type;
    if (auto error = value.type().get(type)) return fail(error);
    if (type != expected) return fail("expected " + std::string(what) + ", got " + describe(type));
    return true;
  }

  bool too_deep() { return fail("nesting deeper than " + std::to_string(kMaxDepth) + " levels"); }

  template <class Int>
  bool read_integer(Int& out, std::string_view what) {
    if (!expect(ondemand::json_type::number, what)) return false;
    const std::string token = excerpt(trim_token(value.raw_json_token()));
    Int parsed{};
    simdjson::error_code error;
    if constexpr (std::is_signed_v<Int>) {
      std::int64_t wide = 0;
      error = value.get_int64().get(wide);
      parsed = static_cast<Int>(wide);
    } else {
      std::uint64_t wide = 0;
      error = value.get_uint64().get(wide);
      if (!error && wide > std::numeric_limits<Int>::max()) {
        return fail("expected " + std::string(what) + ", got " + token);
      }
      parsed = static_cast<Int>(wide);
    }
    if (error) return fail("expected " + std::string(what) + ", got " + token);
    out = parsed;
    return true;
  }
};

}  // namespace

#define MAVLEN_ACCESS \
  Access access { as_simdjson(impl_), *context_, depth_ }

bool Value::is_null() {
  bool null = false;
  if (as_simdjson(impl_).is_null().get(null)) return false;
  return null;
}

bool Value::read(std::string& out) {
  MAVLEN_ACCESS;
  if (!access.expect(ondemand::json_type::string, "a string")) return false;
  std::string_view text;
  if (auto error = access.value.get_string().get(text)) {
    return access.fail(std::string("invalid string: ") + simdjson::error_message(error));
  }
  out.assign(text);
  return true;
}

bool Value::read(bool& out) {
  MAVLEN_ACCESS;
  if (!access.expect(ondemand::json_type::boolean, "a boolean")) return false;
  if (auto error = access.value.get_bool().get(out)) {
    return access.fail("malformed value " + excerpt(trim_token(access.value.raw_json_token())) +
                       ": " + simdjson::error_message(error));
  }
  return true;
}

bool Value::read(std::uint16_t& out) {
  MAVLEN_ACCESS;
  return access.read_integer(out, "an integer 0..65535");
}

bool Value::read(std::uint64_t& out) {
  MAVLEN_ACCESS;
  return access.read_integer(out, "an unsigned 64-bit integer");
}

bool Value::read(std::int64_t& out) {
  MAVLEN_ACCESS;
  return access.read_integer(out, "a signed 64-bit integer");
}

bool Value::fail(std::string_view message) {
  context_->message.assign(message);
  return false;
}

bool Value::object(std::initializer_list<Field> fields) {
  return object(std::span<const Field>(fields.begin(), fields.size()));
}

bool Value::object(std::span<const Field> fields) {
  MAVLEN_ACCESS;
  assert(fields.size() <= 64 && "a record reader lists at most 64 keys");
  if (depth_ >= kMaxDepth) return access.too_deep();
  if (!access.expect(ondemand::json_type::object, "an object")) return false;
  ondemand::object object;
  if (auto error = access.value.get_object().get(object)) return access.fail(error);

  std::uint64_t seen = 0;
  // Documents written by the engine and the agent list their keys in the reader's order: the
  // search starts at the key after the last one found, so that each key is found at the first
  // comparison; any other order is found by going round.
  std::size_t next = 0;
  for (auto member : object) {
    ondemand::field field;
    if (auto error = std::move(member).get(field)) return access.fail(error);
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return access.fail(error);

    std::size_t index = next;
    const Field* known = nullptr;
    for (std::size_t tried = 0; tried < fields.size(); ++tried) {
      if (fields[index].key == key) {
        known = &fields[index];
        break;
      }
      index = index + 1 == fields.size() ? 0 : index + 1;
    }
    Value child(&field.value(), context_, depth_ + 1);
    if (known == nullptr) {
      if (!child.skip()) {
        context_->path.emplace_back(key);
        return false;
      }
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((seen & bit) != 0) return access.fail("key \"" + std::string(key) + "\" given twice");
    seen |= bit;
    next = index + 1 == fields.size() ? 0 : index + 1;
    if (!known->read(child, known->target)) {
      context_->path.emplace_back(key);
      return false;
    }
  }

  std::size_t index = 0;
  for (const Field& f : fields) {
    if ((seen & (std::uint64_t{1} << index)) == 0) {
      if (f.required) return access.fail("missing required key \"" + std::string(f.key) + "\"");
      // A target read into before may still hold the value of an earlier document.
      if (f.reset != nullptr) f.reset(f.target);
    }
    ++index;
  }
  return true;
}

bool Value::array(void* context, bool (*element)(Value&, void*, std::size_t)) {
  MAVLEN_ACCESS;
  if (depth_ >= kMaxDepth) return access.too_deep();
  if (!access.expect(ondemand::json_type::array, "an array")) return false;
  ondemand::array array;
  if (auto error = access.value.get_array().get(array)) return access.fail(error);
  std::size_t index = 0;
  for (auto item : array) {
    ondemand::value value;
    if (auto error = std::move(item).get(value)) return access.fail(error);
    Value child(&value, context_, depth_ + 1);
    if (!element(child, context, index)) {
      context_->path.push_back("[" + std::to_string(index) + "]");
      return false;
    }
    ++index;
  }
  return true;
}

bool Value::members(void* context, bool (*member)(std::string_view, Value&, void*)) {
  MAVLEN_ACCESS;
  if (depth_ >= kMaxDepth) return access.too_deep();
  if (!access.expect(ondemand::json_type::object, "an object")) return false;
  ondemand::object object;
  if (auto error = access.value.get_object().get(object)) return access.fail(error);
  // Unescaped keys live in the parser's string buffer until the document is done.
  std::set<std::string_view> seen;
  for (auto item : object) {
    ondemand::field field;
    if (auto error = std::move(item).get(field)) return access.fail(error);
    std::string_view key;
    if (auto error = field.unescaped_key().get(key)) return access.fail(error);
    if (!seen.insert(key).second) {
      return access.fail("key \"" + std::string(key) + "\" given twice");
    }
    Value child(&field.value(), context_, depth_ + 1);
    if (!member(key, child, context)) {
      context_->path.emplace_back(key);
      return false;
    }
  }
  return true;
}

bool Value::skip() {
  MAVLEN_ACCESS;
  ondemand::json_type type;
  if (auto error = access.value.type().get(type)) return access.fail(error);
  switch (type) {
    case ondemand::json_type::object: {
      // Ignored content is only checked for well-formedness: repeated keys inside it are fine.
      if (depth_ >= kMaxDepth) return access.too_deep();
      ondemand::object object;
      if (auto error = access.value.get_object().get(object)) return access.fail(error);
      for (auto item : object) {
        ondemand::field field;
        if (auto error = std::move(item).get(field)) return access.fail(error);
        std::string_view key;
        if (auto error = field.unescaped_key().get(key)) return access.fail(error);
        Value child(&field.value(), context_, depth_ + 1);
        if (!child.skip()) {
          context_->path.emplace_back(key);
          return false;
        }
      }
      return true;
    }
    case ondemand::json_type::array:
      return array(nullptr, [](Value& child, void*, std::size_t) { return child.skip(); });
    case ondemand::json_type::string: {
      std::string text;
      return read(text);
    }
    case ondemand::json_type::number: {
      // Left unconsumed on purpose: the enclosing iteration steps over it. Only the grammar is
      // checked, so numbers outside every machine range are still accepted here.
      const std::string_view token = trim_token(access.value.raw_json_token());
      if (!is_json_number(token)) return access.fail("invalid number " + excerpt(token));
      return true;
    }
    case ondemand::json_type::boolean: {
      bool ignored = false;
      return read(ignored);
    }
    case ondemand::json_type::null:
      if (!is_null()) {
        return access.fail("invalid literal " + excerpt(trim_token(access.value.raw_json_token())));
      }
      return true;
  }
  return access.fail("unknown JSON value");
}

#undef MAVLEN_ACCESS

bool read_json(Value& value, std::set<std::string>& out) {
  out.clear();
  return value.array(&out, [](Value& element, void* context, std::size_t) {
    std::string text;
    if (!element.read(text)) return false;
    static_cast<std::set<std::string>*>(context)->insert(std::move(text));
    return true;
  });
}

bool read_json(Value& value, std::map<std::string, std::string>& out) {
  out.clear();
  return value.members(&out, [](std::string_view key, Value& member, void* context) {
    std::string text;
    if (!member.read(text)) return false;
    static_cast<std::map<std::string, std::string>*>(context)->emplace(key, std::move(text));
    return true;
  });
}

namespace detail {

namespace {

// Reads `padded`, which holds the document and at least SIMDJSON_PADDING bytes after it.
bool parse_with(ondemand::parser& parser, simdjson::padded_string_view padded, void* target,
                bool (*read)(Value&, void*), std::string& error) {
  ondemand::document document;
  if (auto code = parser.iterate(padded).get(document)) {
    error = std::string("malformed JSON: ") + simdjson::error_message(code);
    return false;
  }
  ondemand::value root;
  if (auto code = document.get_value().get(root)) {
    error = code == simdjson::SCALAR_DOCUMENT_AS_VALUE
                ? std::string("expected an object at the top level")
                : std::string("malformed JSON: ") + simdjson::error_message(code);
    return false;
  }
  Context context;
  Value value(&root, &context, 0);
  if (!read(value, target)) {
    error = compose(context);
    return false;
  }
  // At the end of the input the iterator reports no current location.
  if (document.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    error = "malformed JSON: unexpected content after the top-level value";
    return false;
  }
  return true;
}

}  // namespace

bool parse_document(std::string_view text, void* target, bool (*read)(Value&, void*),
                    std::string& error) {
  // A reader may itself parse a nested document; only the outermost parse uses the shared parser
  // and its padded copy of the input, which keeps its storage from document to document.
  thread_local ondemand::parser shared;
  thread_local std::string shared_copy;
  thread_local bool shared_in_use = false;
  if (text.size() > kSharedParserLimit || shared_in_use) {
    ondemand::parser parser;
    const simdjson::padded_string padded(text);
    return parse_with(parser, padded, target, read, error);
  }
  shared_in_use = true;
  shared_copy.resize(text.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(shared_copy.data(), text.data(), text.size());
  std::memset(shared_copy.data() + text.size(), 0, simdjson::SIMDJSON_PADDING);
  const bool ok = parse_with(
      shared, simdjson::padded_string_view(shared_copy.data(), text.size(), shared_copy.size()),
      target, read, error);
  shared_in_use = false;
  return ok;
}

}  // namespace detail

}  // namespace mavlen::json
