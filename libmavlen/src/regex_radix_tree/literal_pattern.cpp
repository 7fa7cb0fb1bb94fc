#include "regex_radix_tree/literal_pattern.h"

#include <cstdint>
#include <string_view>

#include "text/hex.h"

namespace mavlen::regex_radix_tree {
namespace {

constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";

bool is_ascii_punctuation(unsigned char c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
         (c >= 0x7B && c <= 0x7E);
}

bool is_ascii_letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the well-formed UTF-8 sequence starting at `i` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (b0 < 0x80) {
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = b0 & 0x1FU;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = b0 & 0x0FU;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = b0 & 0x07U;
  } else {
    return 0;
  }
  if (i + length > text.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (byte(i + k) & 0x3FU);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Whether the alternation, if any, of `pattern` sits inside a group, so that an anchor put in
// front holds for every match. False also for syntax the scan does not follow.
bool anchor_holds(std::string_view pattern) {
  std::int64_t depth = 0;
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    const char c = pattern[i];
    if (c == '\\') {
      if (i + 1 < n && pattern[i + 1] == 'Q') {
        return false;  // quoted text would need its own scan
      }
      i += 2;
      continue;
    }
    if (c == '[') {
      // A class: "]" right after "[" or "[^" is a member; "[:name:]" is a member set.
      ++i;
      if (i < n && pattern[i] == '^') {
        ++i;
      }
      if (i < n && pattern[i] == ']') {
        ++i;
      }
      bool closed = false;
      while (i < n) {
        if (pattern[i] == '\\') {
          i += 2;
        } else if (pattern[i] == ']') {
          ++i;
          closed = true;
          break;
        } else if (pattern[i] == '[' && i + 1 < n && pattern[i + 1] == ':') {
          const std::size_t end = pattern.find(":]", i + 2);
          i = end == std::string_view::npos ? i + 1 : end + 2;
        } else {
          ++i;
        }
      }
      if (!closed) {
        return false;
      }
      continue;
    }
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) {
        return false;
      }
    } else if (c == '|' && depth == 0) {
      return false;
    }
    ++i;
  }
  return true;
}

bool is_quantifier(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

using text::is_hex_digit;

// Bytes of the escape starting with the backslash at `i` that does not stand for one literal
// character (a class such as \d or \pL, an assertion such as \b, a byte such as \x41), or 0 for
// an escape this scan does not follow.
std::size_t other_escape_length(std::string_view pattern, std::size_t i) {
  const std::size_t n = pattern.size();
  if (i + 1 >= n) {
    return 0;
  }
  const char e = pattern[i + 1];
  if (std::string_view("dDsSwWbBAzCaftnrv").find(e) != std::string_view::npos) {
    return 2;
  }
  if (e == 'p' || e == 'P' || e == 'x') {
    if (i + 2 < n && pattern[i + 2] == '{') {
      const std::size_t end = pattern.find('}', i + 3);
      return end == std::string_view::npos ? 0 : end + 1 - i;
    }
    if (e == 'x') {
      return i + 3 < n && is_hex_digit(pattern[i + 2]) && is_hex_digit(pattern[i + 3]) ? 4 : 0;
    }
    return i + 2 < n && is_ascii_letter(static_cast<unsigned char>(pattern[i + 2])) ? 3 : 0;
  }
  return 0;
}

// Bytes of the character class starting with the "[" at `i` (as anchor_holds reads it), or 0
// when it is not closed.
std::size_t class_length(std::string_view pattern, std::size_t i) {
  const std::size_t n = pattern.size();
  std::size_t k = i + 1;
  if (k < n && pattern[k] == '^') {
    ++k;
  }
  if (k < n && pattern[k] == ']') {
    ++k;
  }
  while (k < n) {
    if (pattern[k] == '\\') {
      k += 2;
    } else if (pattern[k] == ']') {
      return k + 1 - i;
    } else if (pattern[k] == '[' && k + 1 < n && pattern[k + 1] == ':') {
      const std::size_t end = pattern.find(":]", k + 2);
      k = end == std::string_view::npos ? k + 1 : end + 2;
    } else {
      ++k;
    }
  }
  return 0;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> literal_text(std::string_view pattern, bool ignore_case) {
  std::string out;
  out.reserve(pattern.size());
  for (std::size_t i = 0; i < pattern.size();) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        return std::nullopt;
      }
      const auto escaped = static_cast<unsigned char>(pattern[i + 1]);
      if (!is_ascii_punctuation(escaped) || escaped == '_') {
        return std::nullopt;
      }
      out += static_cast<char>(escaped);
      i += 2;
      continue;
    }
    if (c < 0x80) {
      if (kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
        return std::nullopt;
      }
      if (ignore_case && is_ascii_letter(c)) {
        return std::nullopt;
      }
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (ignore_case) {
      return std::nullopt;
    }
    const std::size_t length = utf8_sequence_length(pattern, i);
    if (length == 0) {
      return std::nullopt;
    }
    out.append(pattern.substr(i, length));
    i += length;
  }
  return out;
}

std::optional<std::string> literal_head(std::string_view pattern, bool ignore_case) {
  if (!anchor_holds(pattern)) {
    return std::nullopt;
  }
  std::string head;
  std::size_t i = 0;
  while (i < pattern.size()) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    std::size_t unit = 0;  // pattern bytes of this character
    char literal = 0;      // its text when it is one byte
    if (c == '\\') {
      if (i + 1 >= pattern.size()) {
        break;
      }
      const auto escaped = static_cast<unsigned char>(pattern[i + 1]);
      if (!is_ascii_punctuation(escaped) || escaped == '_') {
        break;
      }
      unit = 2;
      literal = static_cast<char>(escaped);
    } else if (c < 0x80) {
      if (kMeta.find(static_cast<char>(c)) != std::string_view::npos) {
        break;
      }
      unit = 1;
      literal = static_cast<char>(c);
    } else {
      if (ignore_case) {
        break;
      }
      unit = utf8_sequence_length(pattern, i);
      if (unit == 0) {
        break;
      }
    }
    if (i + unit < pattern.size() && is_quantifier(pattern[i + unit])) {
      break;
    }
    if (c < 0x80) {
      head += ignore_case ? ascii_lower(literal) : literal;
    } else {
      head.append(pattern.substr(i, unit));
    }
    i += unit;
  }
  return head;
}

std::optional<std::string> literal_tail(std::string_view pattern, bool ignore_case) {
  if (!anchor_holds(pattern)) {
    return std::nullopt;
  }
  // Reads the pattern token by token, keeping the run of literal characters since the last
  // other token: at the end, that run is the tail.
  std::string tail;
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    std::size_t unit = 0;  // pattern bytes of this token
    bool literal = false;  // whether it is one literal character
    char one = 0;          // that character when it is one byte
    if (c == '\\') {
      const auto escaped = i + 1 < n ? static_cast<unsigned char>(pattern[i + 1]) : 0;
      if (is_ascii_punctuation(escaped) && escaped != '_') {
        unit = 2;
        literal = true;
        one = static_cast<char>(escaped);
      } else {
        unit = other_escape_length(pattern, i);
        if (unit == 0) {
          return std::nullopt;
        }
      }
    } else if (c == '[') {
      unit = class_length(pattern, i);
      if (unit == 0) {
        return std::nullopt;
      }
    } else if (c == '(') {
      // "(?:" and "(?P<name>" only group; any other "(?" sets flags, which may reach the end.
      if (i + 1 < n && pattern[i + 1] == '?' &&
          !(i + 2 < n && (pattern[i + 2] == ':' || pattern[i + 2] == 'P'))) {
        return std::nullopt;
      }
      unit = 1;
    } else if (c < 0x80) {
      unit = 1;
      literal = kMeta.find(static_cast<char>(c)) == std::string_view::npos;
      one = static_cast<char>(c);
    } else {
      unit = utf8_sequence_length(pattern, i);
      if (unit == 0) {
        return std::nullopt;
      }
      literal = !ignore_case;
    }
    if (literal && i + unit < n && is_quantifier(pattern[i + unit])) {
      literal = false;
    }
    if (!literal) {
      tail.clear();
    } else if (c < 0x80) {
      tail += ignore_case ? ascii_lower(one) : one;
    } else {
      tail.append(pattern.substr(i, unit));
    }
    i += unit;
  }
  return tail;
}

namespace {

void add_to_class(RunTail& run, unsigned char lo, unsigned char hi) {
  for (unsigned c = lo; c <= hi; ++c) {
    run.ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
  }
}

// Reads "[...]", "\d" or "\w" then "+" or "*" as the whole of `body`.
bool read_repeated_class(std::string_view body, RunTail& run) {
  const std::size_t n = body.size();
  std::size_t i = 0;
  if (body.starts_with("\\d")) {
    add_to_class(run, '0', '9');
    i = 2;
  } else if (body.starts_with("\\w")) {
    add_to_class(run, '0', '9');
    add_to_class(run, 'A', 'Z');
    add_to_class(run, 'a', 'z');
    add_to_class(run, '_', '_');
    i = 2;
  } else if (body.starts_with("[")) {
    i = 1;
    if (i < n && body[i] == '^') {
      run.negated = true;
      ++i;
    }
    // One member (an ASCII character, an escaped punctuation character or \d) at `k`: its
    // character, or 0 after adding \d, or -1 for anything else; `k` moves past it.
    const auto member = [&](std::size_t& k) -> int {
      const auto c = static_cast<unsigned char>(body[k]);
      if (c >= 0x80 || c == '[') {
        return -1;
      }
      if (c != '\\') {
        ++k;
        return c;
      }
      if (k + 1 >= n) {
        return -1;
      }
      const auto e = static_cast<unsigned char>(body[k + 1]);
      k += 2;
      if (e == 'd') {
        add_to_class(run, '0', '9');
        return 0;
      }
      return is_ascii_punctuation(e) && e != '_' ? e : -1;
    };
    bool first = true;
    while (i < n && (body[i] != ']' || first)) {
      first = false;
      const int lo = member(i);
      if (lo < 0) {
        return false;
      }
      if (lo == 0) {
        continue;
      }
      if (i + 1 < n && body[i] == '-' && body[i + 1] != ']') {
        ++i;
        const int hi = member(i);
        if (hi <= 0 || hi < lo) {
          return false;
        }
        add_to_class(run, static_cast<unsigned char>(lo), static_cast<unsigned char>(hi));
      } else {
        add_to_class(run, static_cast<unsigned char>(lo), static_cast<unsigned char>(lo));
      }
    }
    if (i >= n) {
      return false;
    }
    ++i;  // the "]"
    if (run.negated) {
      run.ascii[0] = ~run.ascii[0];
      run.ascii[1] = ~run.ascii[1];
    }
  } else {
    return false;
  }
  if (i + 1 != n || (body[i] != '+' && body[i] != '*')) {
    return false;
  }
  run.allow_empty = body[i] == '*';
  return true;
}

}  // namespace

bool stands_alone(std::string_view expression) {
  std::int64_t depth = 0;
  const std::size_t n = expression.size();
  for (std::size_t i = 0; i < n;) {
    const char c = expression[i];
    if (c == '\\') {
      const auto escaped = i + 1 < n ? static_cast<unsigned char>(expression[i + 1]) : 0;
      if (is_ascii_punctuation(escaped) && escaped != '_') {
        i += 2;
        continue;
      }
      const std::size_t unit = other_escape_length(expression, i);
      if (unit == 0 ||
          std::string_view("bBAzC").find(static_cast<char>(escaped)) != std::string_view::npos) {
        return false;
      }
      i += unit;
    } else if (c == '[') {
      const std::size_t unit = class_length(expression, i);
      if (unit == 0) {
        return false;
      }
      i += unit;
    } else {
      if (c == '(') {
        ++depth;
      } else if ((c == ')' && --depth < 0) || c == '^' || c == '$') {
        return false;
      }
      ++i;
    }
  }
  return depth == 0;
}

std::optional<std::string_view> repeated_character(std::string_view expression,
                                                   bool& at_least_one) {
  const std::size_t n = expression.size();
  if (n < 2) {
    return std::nullopt;
  }
  std::size_t item = 0;
  const auto c = static_cast<unsigned char>(expression[0]);
  if (c == '\\') {
    const auto escaped = static_cast<unsigned char>(expression[1]);
    if (is_ascii_punctuation(escaped) && escaped != '_') {
      item = 2;
    } else if (std::string_view("bBAzC").find(static_cast<char>(escaped)) ==
               std::string_view::npos) {
      item = other_escape_length(expression, 0);  // 0 for what the scan does not follow
    }
  } else if (c == '[') {
    item = class_length(expression, 0);
  } else if (c == '.' || (c < 0x80 && kMeta.find(static_cast<char>(c)) == std::string_view::npos)) {
    item = 1;
  }
  if (item == 0 || item + 1 != n || (expression[item] != '*' && expression[item] != '+')) {
    return std::nullopt;
  }
  at_least_one = expression[item] == '+';
  return expression.substr(0, item);
}

std::optional<RunTail> run_tail(std::string_view pattern) {
  auto tail = literal_tail(pattern, false);
  if (!tail) {
    return std::nullopt;
  }
  // The last group at the top level: where it starts and ends.
  const std::size_t n = pattern.size();
  std::size_t depth = 0;
  std::size_t open = 0;
  std::size_t last_open = std::string_view::npos;
  std::size_t last_close = std::string_view::npos;
  for (std::size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if (c == '\\') {
      const auto escaped = i + 1 < n ? static_cast<unsigned char>(pattern[i + 1]) : 0;
      const std::size_t unit =
          is_ascii_punctuation(escaped) && escaped != '_' ? 2 : other_escape_length(pattern, i);
      if (unit == 0) {
        return std::nullopt;
      }
      i += unit;
    } else if (c == '[') {
      const std::size_t unit = class_length(pattern, i);
      if (unit == 0) {
        return std::nullopt;
      }
      i += unit;
    } else if (c == '(') {
      if (depth++ == 0) {
        open = i;
      }
      ++i;
    } else if (c == ')') {
      if (depth == 0) {
        return std::nullopt;
      }
      ++i;
      if (--depth == 0) {
        last_open = open;
        last_close = i;
      }
    } else {
      ++i;
    }
  }
  if (depth != 0 || last_close == std::string_view::npos) {
    return std::nullopt;
  }
  // Nothing but the literal tail after the group (no quantifier on it either).
  const auto after = literal_text(pattern.substr(last_close), false);
  const std::string_view group = pattern.substr(last_open, last_close - last_open);
  if (!after || *after != *tail || !group.starts_with("(?:")) {
    return std::nullopt;
  }
  RunTail run;
  if (!read_repeated_class(group.substr(3, group.size() - 4), run)) {
    return std::nullopt;
  }
  auto before = literal_tail(pattern.substr(0, last_open), false);
  if (!before || before->empty()) {
    return std::nullopt;
  }
  const auto last = static_cast<unsigned char>(before->back());
  if (last >= 0x80 ? run.negated : run.holds(last)) {
    return std::nullopt;  // the run could reach into `before`
  }
  run.before = std::move(*before);
  run.tail = std::move(*tail);
  return run;
}

bool may_end_with(std::string_view value, std::string_view tail, bool ignore_case) {
  if (!ignore_case) {
    return value.ends_with(tail);
  }
  // The tail is ASCII; a case variant outside ASCII takes more bytes than its letter, never fewer.
  if (value.size() < tail.size()) {
    return false;
  }
  for (std::size_t k = 1; k <= tail.size(); ++k) {
    const auto expected = static_cast<unsigned char>(tail[tail.size() - k]);
    const auto actual = static_cast<unsigned char>(value[value.size() - k]);
    if (is_ascii_letter(expected)) {
      if (actual >= 0x80) {
        return true;  // possibly the end of a case variant outside ASCII
      }
      if (ascii_lower(static_cast<char>(actual)) != static_cast<char>(expected)) {
        return false;
      }
    } else if (actual != expected) {
      return false;
    }
  }
  return true;
}

bool may_begin_with(std::string_view value, std::string_view head, bool ignore_case) {
  if (!ignore_case) {
    return value.starts_with(head);
  }
  for (std::size_t i = 0; i < head.size(); ++i) {
    if (i >= value.size()) {
      return false;
    }
    const auto expected = static_cast<unsigned char>(head[i]);
    const auto actual = static_cast<unsigned char>(value[i]);
    if (is_ascii_letter(expected)) {
      if (actual >= 0x80) {
        return true;  // possibly a case variant outside ASCII; positions no longer align
      }
      if (ascii_lower(static_cast<char>(actual)) != static_cast<char>(expected)) {
        return false;
      }
    } else if (actual != expected) {
      return false;
    }
  }
  return true;
}

}  // namespace mavlen::regex_radix_tree
