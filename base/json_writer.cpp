#include "base/json_writer.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace base {

namespace {

// Bytes that JSON strings cannot carry as they are: '"', '\\' and the control characters below
// 0x20. One table load per byte keeps the scan for them cheap; the bytes between them are
// appended as whole runs.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

std::uint64_t load_word(const char* bytes) {
  std::uint64_t word;
  std::memcpy(&word, bytes, sizeof word);
  return word;
}

// Whether any byte of `word` is one of kNeedsEscape's: below 0x20, '"' or '\\'. Each test is
// exact for the word as a whole (which byte set it is not told).
bool any_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t is_quote = (quote - kOnes) & ~quote & kHighs;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash & kHighs;
  return (below_space | is_quote | is_backslash) != 0;
}

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

namespace {

// The number of leading bytes of `text` that need no escaping (all of it: text.size()).
std::size_t plain_prefix(std::string_view text) {
  const std::size_t size = text.size();
  std::size_t i = 0;
  // Eight bytes at a time while none of them needs escaping (most texts: no byte does).
  while (i + 8 <= size && !any_needs_escape(load_word(text.data() + i))) i += 8;
  while (i < size && !kNeedsEscape[static_cast<unsigned char>(text[i])]) ++i;
  return i;
}

// Appends `before` (when not NUL), `text` quoted, and `after` (when not NUL). A text with nothing
// to escape, the common case, is written with one resize of `out` and plain copies.
void append_quoted_between(std::string& out, char before, std::string_view text, char after) {
  const std::size_t size = text.size();
  const std::size_t plain = plain_prefix(text);
  const std::size_t at = out.size();
  const std::size_t extra = (before != '\0' ? 1 : 0) + (after != '\0' ? 1 : 0);
  if (plain == size) {
    out.resize(at + size + 2 + extra);
    char* p = out.data() + at;
    if (before != '\0') *p++ = before;
    *p++ = '"';
    std::memcpy(p, text.data(), size);
    p += size;
    *p++ = '"';
    if (after != '\0') *p = after;
    return;
  }
  out.reserve(at + size + 2 + extra);
  if (before != '\0') out += before;
  out += '"';
  out.append(text.data(), plain);
  std::size_t run = plain;  // start of the bytes not yet copied
  for (std::size_t i = plain; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    run = i + 1;
  }
  out.append(text.data() + run, size - run);
  out += '"';
  if (after != '\0') out += after;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
  append_quoted_between(out, '\0', text, '\0');
}

void JsonWriter::separate() {
  if (needs_comma_) out_ += ',';
  needs_comma_ = true;
}

void JsonWriter::begin_object() {
  separate();
  out_ += '{';
  needs_comma_ = false;
}

void JsonWriter::end_object() {
  out_ += '}';
  needs_comma_ = true;
}

void JsonWriter::begin_array() {
  separate();
  out_ += '[';
  needs_comma_ = false;
}

void JsonWriter::end_array() {
  out_ += ']';
  needs_comma_ = true;
}

void JsonWriter::key(std::string_view name) {
  append_quoted_between(out_, needs_comma_ ? ',' : '\0', name, ':');
  needs_comma_ = false;
}

void JsonWriter::string(std::string_view text) {
  append_quoted_between(out_, needs_comma_ ? ',' : '\0', text, '\0');
  needs_comma_ = true;
}

void JsonWriter::boolean(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
}

void JsonWriter::null() {
  separate();
  out_ += "null";
}

void JsonWriter::number(std::uint64_t number) {
  separate();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void JsonWriter::number(std::int64_t number) {
  separate();
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
  out_.append(buffer, result.ptr);
}

void write_json(JsonWriter& out, const std::set<std::string>& items) {
  out.begin_array();
  for (const std::string& item : items) out.string(item);
  out.end_array();
}

void write_json(JsonWriter& out, const std::map<std::string, std::string>& items) {
  out.begin_object();
  for (const auto& [name, text] : items) out.field(name, text);
  out.end_object();
}

}  // namespace base
