/*
 * Walks a JSON text once, without building any values, and turns the byte where the walk stops
 * into an offset, line and column. The grammar methods share at_: on failure they return false and
 * leave it at the byte they could not accept, so a false result has to travel straight up to run()
 * with nothing moving at_ on the way. value() and container() call each other for nested data and
 * pass the depth along, which bounds the recursion.
 */
#include "tools/mavlen-rules/json_position.h"

namespace tools::rules {
namespace {

// A recursive-descent walk that records the offset of the first byte it cannot accept.
class Scanner {
 public:
  Scanner(std::string_view text, int max_depth) : text_(text), max_depth_(max_depth) {}

  // Offset of the first error, or npos.
  std::size_t run() {
    skip_space();
    if (!value(0)) return at_;
    skip_space();
    // One complete value may still be followed by more text, which is an error as well: for "1 2"
    // the value ends at offset 1, the space is skipped and 2 is returned.
    return at_ == text_.size() ? std::string_view::npos : at_;
  }

 private:
  bool end() const { return at_ >= text_.size(); }
  // Reads without a bounds check, so callers test end() first.
  char peek() const { return text_[at_]; }

  void skip_space() {
    while (!end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++at_;
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (end() || peek() != c) return false;
      ++at_;
    }
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }
  static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

  bool digits() {
    if (end() || !digit(peek())) return false;
    while (!end() && digit(peek())) ++at_;
    return true;
  }

  bool number() {
    if (peek() == '-') ++at_;
    if (end()) return false;
    // A leading zero is the whole integer part. In "01" the number ends after the 0, and the 1 is
    // left for the caller to refuse.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return false;
    }
    if (!end() && peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (!end() && (peek() == 'e' || peek() == 'E')) {
      ++at_;
      if (!end() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return false;
    }
    return true;
  }

  bool string() {
    ++at_;  // opening quote
    while (!end()) {
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++at_;
        if (end()) return false;
        const char e = peek();
        if (e == 'u') {
          ++at_;
          // at_ moves on after a digit is accepted, so a bad digit is itself the reported
          // position. After four digits at_ is already past the escape, hence the continue that
          // skips the increment below.
          for (int i = 0; i < 4; ++i, ++at_) {
            if (end() || !hex(peek())) return false;
          }
          continue;
        }
        if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) return false;
      }
      ++at_;
    }
    return false;
  }

  bool value(int depth) {
    if (end()) return false;
    switch (peek()) {
      case '{':
        return container(depth, '}', true);
      case '[':
        return container(depth, ']', false);
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (peek() == '-' || digit(peek())) return number();
        return false;
    }
  }

  bool container(int depth, char close, bool object) {
    // Tested before the bracket is consumed so that the error lands on it: with max_depth 1, "[["
    // fails at offset 1.
    if (depth >= max_depth_) return false;
    ++at_;
    skip_space();
    if (!end() && peek() == close) {
      ++at_;
      return true;
    }
    for (;;) {
      if (object) {
        if (end() || peek() != '"' || !string()) return false;
        skip_space();
        if (end() || peek() != ':') return false;
        ++at_;
        skip_space();
      }
      if (!value(depth + 1)) return false;
      skip_space();
      if (end()) return false;
      // After a comma the loop does not look for the closing bracket again, so "[1,]" fails at the
      // bracket, offset 3.
      if (peek() == ',') {
        ++at_;
        skip_space();
        continue;
      }
      if (peek() != close) return false;
      ++at_;
      return true;
    }
  }

  std::string_view text_;
  int max_depth_;
  std::size_t at_ = 0;
};

}  // namespace

std::optional<TextPosition> json_syntax_error(std::string_view text, int max_depth) {
  const std::size_t offset = Scanner(text, max_depth).run();
  if (offset == std::string_view::npos) return std::nullopt;
  TextPosition position;
  position.offset = offset;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++position.line;
      position.column = 1;
    } else {
      ++position.column;
    }
  }
  return position;
}

}  // namespace tools::rules
