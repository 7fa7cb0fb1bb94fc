/*
 * Compiles selector text into the right-to-left structure that the matcher walks, and lists the
 * attributes a compiled selector reads. selector_parser first rejects malformed UTF-8 and NUL,
 * then descends from lists through complex and compound selectors to simple ones, going back to
 * lists for the arguments of functional pseudo-classes. The parse methods share one cursor and one
 * error slot: they advance `pos_` as they accept input, and a false result means that the error
 * has been recorded. Names and values are lower-cased here wherever matching ignores case, so that
 * the matcher need not fold the selector side.
 */
#include "filter/selector/selector.h"

#include <array>
#include <optional>

#include "text/hex.h"

namespace mavlen::filter::selector {

// Looks for a whole n >= 0 with a * n + b == index. For -n+3, index 2 gives diff -1 and n = 1, a
// match; index 4 gives diff 1 and n = -1, no match.
bool nth_formula::matches(std::int64_t index) const {
  // Must come first, as a zero step would divide by zero below.
  if (a == 0) return index == b;
  const std::int64_t diff = index - b;
  if (diff % a != 0) return false;
  return diff / a >= 0;
}

std::string parse_error::message() const { return reason + " at offset " + std::to_string(offset); }

namespace {

// Largest number accepted in an+b; far beyond any sibling count.
constexpr std::int64_t max_nth_number = 1'000'000'000;

// Setting bit 0x20 maps upper-case letters onto lower-case ones. Neighbours stay outside the
// range: '@' becomes '`' and '[' becomes '{'.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_newline(unsigned char c) { return c == '\n' || c == '\r' || c == '\f'; }
bool is_whitespace(unsigned char c) { return c == ' ' || c == '\t' || is_newline(c); }
// Bytes from 0x80 up count as name characters one at a time, so multi-byte characters pass through
// whole. This depends on the UTF-8 check made before parsing.
bool is_name_start(unsigned char c) { return is_ascii_letter(c) || c == '_' || c >= 0x80; }
bool is_name_char(unsigned char c) { return is_name_start(c) || is_digit(c) || c == '-'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Folds `s` alone; the first argument has to be lower-case already.
bool equals_folded(std::string_view lower_word, std::string_view s) {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (ascii_lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

// Picks the length by range and does not check `cp`; consume_escape replaces surrogates and
// too-large values beforehand. U+00E9 becomes 0xc0 | 3 and 0x80 | 0x29, the bytes c3 a9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Offset of the first byte that breaks UTF-8 well-formedness (or is NUL), if any.
std::optional<std::size_t> find_bad_byte(std::string_view s, const char** reason) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Rejecting NUL lets the parser's peek() return 0 for the end of input without confusion.
    if (c == 0) {
      *reason = "NUL byte";
      return i;
    }
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    } else {
      *reason = "invalid UTF-8";
      return i;
    }
    // A sequence cut off by the end of the text is reported at its lead byte, as are the other
    // errors below.
    if (i + len > s.size()) {
      *reason = "invalid UTF-8";
      return i;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        *reason = "invalid UTF-8";
        return i;
      }
      cp = (cp << 6) | (cc & 0x3f);
    }
    // The bit patterns fit, but the value may still be an overlong form, a surrogate or beyond
    // U+10FFFF. For example, e0 80 80 decodes to 0, below the 0x800 minimum for three bytes.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      *reason = "invalid UTF-8";
      return i;
    }
    i += len;
  }
  return std::nullopt;
}

// Attributes whose values HTML matches without regard to ASCII case in attribute selectors.
constexpr std::array<std::string_view, 46> case_insensitive_attributes = {
    "accept",     "accept-charset", "align",     "alink",    "axis",     "bgcolor", "charset",
    "checked",    "clear",          "codetype",  "color",    "compact",  "declare", "defer",
    "dir",        "direction",      "disabled",  "enctype",  "face",     "frame",   "hreflang",
    "http-equiv", "lang",           "language",  "link",     "media",    "method",  "multiple",
    "nohref",     "noresize",       "noshade",   "nowrap",   "readonly", "rel",     "rev",
    "rules",      "scope",          "scrolling", "selected", "shape",    "target",  "text",
    "type",       "valign",         "valuetype", "vlink"};

// Compares exactly, so the attribute name must be lower-cased first.
bool value_case_insensitive_by_default(std::string_view lower_name) {
  for (std::string_view n : case_insensitive_attributes) {
    if (n == lower_name) return true;
  }
  return false;
}

}  // namespace

// Recursive-descent parser over the selector bytes. Every failure records the first error and
// unwinds by returning false; recursion depth is bounded by `max_nesting`.
class selector_parser {
 public:
  explicit selector_parser(std::string_view text) : s_(text) {}

  compile_result run() {
    const char* reason = nullptr;
    // Runs before any parsing, since the name and escape code takes well-formed UTF-8 for granted.
    if (auto bad = find_bad_byte(s_, &reason)) return parse_error{*bad, reason};
    compiled_selector out;
    // The parser holds just a view, so the result gets its own copy of the text.
    out.text_ = std::string(s_);
    skip_whitespace();
    // Text made up of whitespace and comments also ends here.
    if (at_end()) return parse_error{pos_, "empty selector"};
    if (!parse_list(out.list_, /*relative=*/false, /*depth=*/0, /*inside_has=*/false)) {
      // Dereferencing is valid because each path that returns false has gone through fail().
      return std::move(*error_);
    }
    // parse_list stops at whatever it cannot use, such as the stray parenthesis in `a)`, reported
    // here at offset 1.
    if (!at_end()) return parse_error{pos_, "unexpected character"};
    return out;
  }

 private:
  bool at_end() const { return pos_ >= s_.size(); }
  // Reads without moving and yields 0 past the end, so lookahead needs no bounds check of its own.
  unsigned char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < s_.size() ? static_cast<unsigned char>(s_[pos_ + ahead]) : 0;
  }
  bool has(std::size_t ahead) const { return pos_ + ahead < s_.size(); }

  bool fail(std::size_t offset, const char* reason) {
    // The first error wins, so an outer method cannot replace the more precise one from deeper
    // down. The false result lets callers fail and unwind in one statement.
    if (!error_) error_ = parse_error{offset, reason};
    return false;
  }

  // Skips whitespace and comments; answers whether anything was skipped that separates tokens
  // as whitespace does (a comment alone does not).
  bool skip_whitespace() {
    bool saw = false;
    while (!at_end()) {
      if (is_whitespace(peek())) {
        saw = true;
        ++pos_;
      } else if (peek() == '/' && peek(1) == '*') {
        const std::size_t close = s_.find("*/", pos_ + 2);
        // An unclosed comment runs to the end of the text, as in CSS, and is not an error.
        pos_ = close == std::string_view::npos ? s_.size() : close + 2;
      } else {
        break;
      }
    }
    return saw;
  }

  void skip_comments() {
    while (peek() == '/' && peek(1) == '*') {
      const std::size_t close = s_.find("*/", pos_ + 2);
      pos_ = close == std::string_view::npos ? s_.size() : close + 2;
    }
  }

  // A backslash at `pos_ + ahead` starts a valid escape.
  bool valid_escape(std::size_t ahead) const {
    // A backslash at the very end also counts as an escape, and consume_escape turns it into
    // U+FFFD. Before a newline it does not; parse_string handles that line continuation itself.
    return peek(ahead) == '\\' && !(has(ahead + 1) && is_newline(peek(ahead + 1)));
  }

  bool starts_ident() const {
    // A leading hyphen needs a name start, a second hyphen or an escape after it: `-a` and `--a`
    // are identifiers, `-1` and a lone `-` are not.
    if (peek() == '-') {
      return (has(1) && (is_name_start(peek(1)) || peek(1) == '-')) || valid_escape(1);
    }
    return (has(0) && is_name_start(peek())) || valid_escape(0);
  }

  // After the backslash: reads one escape into `out`.
  void consume_escape(std::string& out) {
    if (at_end()) {
      append_utf8(out, 0xfffd);
      return;
    }
    if (text::is_hex_digit(static_cast<char>(peek()))) {
      std::uint32_t cp = 0;
      // Six digits at most, so the value stays within 0xffffff and cannot overflow.
      for (int n = 0; n < 6 && text::is_hex_digit(static_cast<char>(peek())) && has(0); ++n) {
        const unsigned char c = peek();
        cp = cp * 16 + static_cast<std::uint32_t>(text::hex_value(static_cast<char>(c)));
        ++pos_;
      }
      // One whitespace character after the digits belongs to the escape, with CR LF counted as
      // one. It separates the digits from what follows: `\31 23` reads as "123", since 0x31 is
      // '1'.
      if (peek() == '\r' && peek(1) == '\n') {
        pos_ += 2;
      } else if (has(0) && is_whitespace(peek())) {
        ++pos_;
      }
      // Zero, surrogates and values beyond Unicode become U+FFFD, which keeps the output valid
      // UTF-8.
      if (cp == 0 || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = 0xfffd;
      append_utf8(out, cp);
      return;
    }
    // Any other character stands for itself; copy all bytes of a multi-byte character.
    std::size_t len = 1;
    // The lead byte alone gives the length; the check in run() guarantees that the continuation
    // bytes are there.
    const unsigned char c = peek();
    if (c >= 0xf0) {
      len = 4;
    } else if (c >= 0xe0) {
      len = 3;
    } else if (c >= 0xc0) {
      len = 2;
    }
    out.append(s_.substr(pos_, len));
    pos_ += len;
  }

  // Reads a sequence of name characters and escapes (the caller checked where it must start).
  std::string consume_name() {
    // Digits are accepted from the first position on, so a caller that skips starts_ident would
    // take `1a` for a name.
    std::string out;
    while (!at_end()) {
      if (is_name_char(peek())) {
        out += static_cast<char>(peek());
        ++pos_;
      } else if (valid_escape(0)) {
        ++pos_;
        consume_escape(out);
      } else {
        break;
      }
    }
    return out;
  }

  bool parse_ident(std::string& out, const char* what) {
    if (!starts_ident()) return fail(pos_, what);
    out = consume_name();
    return true;
  }

  // Expects the cursor on the opening quote and appends to `out`, which should start empty.
  bool parse_string(std::string& out) {
    const unsigned char quote = peek();
    const std::size_t start = pos_;
    ++pos_;
    while (true) {
      // Reported at the opening quote, as the end of the text says little about where the mistake
      // is.
      if (at_end()) return fail(start, "unterminated string");
      const unsigned char c = peek();
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (is_newline(c)) return fail(pos_, "newline in string");
      if (c == '\\') {
        ++pos_;
        // A backslash as the last byte goes back to the loop head, which reports the unterminated
        // string.
        if (at_end()) continue;
        // An escaped newline continues the string on the next line and adds nothing to it; CR LF
        // must go as a pair, or the LF left behind would be an error.
        if (peek() == '\r' && peek(1) == '\n') {
          pos_ += 2;
        } else if (is_newline(peek())) {
          ++pos_;
        } else {
          consume_escape(out);
        }
        continue;
      }
      out += static_cast<char>(c);
      ++pos_;
    }
  }

  // list := complex ("," complex)*; stops before ")" or at the end.
  bool parse_list(selector_list& list, bool relative, int depth, bool inside_has) {
    while (true) {
      skip_whitespace();
      complex_selector& complex = list.items.emplace_back();
      // After a comma another selector is required, so `a,` fails inside parse_complex rather than
      // yielding an empty item.
      if (!parse_complex(complex, relative, depth, inside_has)) return false;
      skip_whitespace();
      if (peek() != ',' || at_end()) return true;
      ++pos_;
    }
  }

  static std::optional<combinator> combinator_of(unsigned char c) {
    switch (c) {
      case '>':
        return combinator::child;
      case '+':
        return combinator::next_sibling;
      case '~':
        return combinator::subsequent_sibling;
      default:
        return std::nullopt;
    }
  }

  bool parse_complex(complex_selector& complex, bool relative, int depth, bool inside_has) {
    // Compounds are parsed left to right and reversed at the end.
    std::vector<compound_selector> compounds;
    // A relative selector without a leading combinator means a descendant, so `:has(a)` is read
    // like `:has( a)` with a descendant link to the anchor.
    combinator leading = combinator::descendant;
    if (relative) {
      if (auto c = combinator_of(peek()); c && has(0)) {
        leading = *c;
        ++pos_;
        skip_whitespace();
      }
    }
    compound_selector first;
    std::size_t compound_count = 1;
    if (!parse_compound(first, depth, inside_has)) return false;
    compounds.push_back(std::move(first));
    while (true) {
      // Remembered so that whitespace not leading to another compound, as before ',' or ')', is
      // handed back to the caller.
      const std::size_t before = pos_;
      const bool spaced = skip_whitespace();
      std::optional<combinator> next;
      if (auto c = combinator_of(peek()); c && has(0)) {
        next = *c;
        ++pos_;
        skip_whitespace();
      } else if (spaced && has(0) && peek() != ',' && peek() != ')') {
        next = combinator::descendant;
      }
      if (!next) {
        pos_ = before;
        break;
      }
      // Bounds the length of one complex selector, and with it the depth of the matcher's
      // recursion along its compounds.
      if (++compound_count > max_compounds) return fail(pos_, "too many compound selectors");
      compound_selector c;
      if (!parse_compound(c, depth, inside_has)) return false;
      c.left = *next;  // temporarily: the combinator on this compound's left
      compounds.push_back(std::move(c));
    }
    // Left-to-right compounds carry the combinator to their left; store right to left with the
    // same meaning: compounds[i].left links compounds[i] to compounds[i + 1].
    complex.relative = relative;
    // After the reversal this compound is last, where match_has reads its `left` as the link to
    // the anchor. Non-relative selectors carry the value unused.
    compounds.front().left = leading;
    complex.compounds.reserve(compounds.size());
    // `a > b c` is collected as a, b (child), c (descendant) and stored as c, b, a. So c's link
    // leads to b and b's link leads to a, the order in which match_from climbs.
    for (std::size_t i = compounds.size(); i-- > 0;) {
      complex.compounds.push_back(std::move(compounds[i]));
    }
    return true;
  }

  bool parse_compound(compound_selector& compound, int depth, bool inside_has) {
    const std::size_t start = pos_;
    bool any = false;
    if (peek() == '*' && has(0)) {
      ++pos_;
      // The universal selector adds no condition, and an empty list of conditions matches every
      // element. `any` is what tells it from a missing compound.
      any = true;
      if (peek() == '|' && peek(1) != '=') return fail(pos_, "namespaces are not supported");
    } else if (starts_ident()) {
      simple_selector type;
      type.kind = simple_kind::type;
      // Lower-cased because the matcher compares type names exactly.
      type.name = ascii_lower(consume_name());
      if (peek() == '|' && peek(1) != '=') return fail(pos_, "namespaces are not supported");
      compound.simples.push_back(std::move(type));
      any = true;
    } else if (peek() == '|' && has(0)) {
      return fail(pos_, "namespaces are not supported");
    }
    while (!at_end()) {
      skip_comments();
      const unsigned char c = peek();
      if (at_end()) break;
      if (c == '#') {
        ++pos_;
        simple_selector id;
        id.kind = simple_kind::id;
        if (!parse_ident(id.name, "expected an identifier after #")) return false;
        compound.simples.push_back(std::move(id));
      } else if (c == '.') {
        ++pos_;
        simple_selector cls;
        cls.kind = simple_kind::class_name;
        if (!parse_ident(cls.name, "expected a class name after .")) return false;
        compound.simples.push_back(std::move(cls));
      } else if (c == '[') {
        ++pos_;
        simple_selector attr;
        if (!parse_attribute(attr)) return false;
        compound.simples.push_back(std::move(attr));
      } else if (c == ':') {
        ++pos_;
        simple_selector pseudo;
        if (!parse_pseudo(pseudo, depth, inside_has)) return false;
        compound.simples.push_back(std::move(pseudo));
      } else if (c == '*' || starts_ident()) {
        return fail(pos_, "type selector must come first in a compound selector");
      } else {
        break;
      }
      any = true;
    }
    if (!any) {
      if (at_end()) return fail(pos_, "expected a selector");
      return fail(start, "expected a selector");
    }
    return true;
  }

  bool parse_attribute(simple_selector& attr) {
    attr.kind = simple_kind::attribute;
    skip_whitespace();
    if (peek() == '*' || peek() == '|') return fail(pos_, "namespaces are not supported");
    std::string name;
    if (!parse_ident(name, "expected an attribute name")) return false;
    // Lower-cased both for the table lookup below and for the matcher, which looks the attribute
    // up by this exact name.
    attr.name = ascii_lower(name);
    // A bar followed by '=' is the start of the |= operator, as in `[lang|=en]`; any other bar
    // here would be a namespace prefix.
    if (peek() == '|' && peek(1) != '=') return fail(pos_, "namespaces are not supported");
    skip_whitespace();
    if (at_end()) return fail(pos_, "expected ]");
    if (peek() == ']') {
      ++pos_;
      attr.op = attribute_operator::exists;
      return true;
    }
    const unsigned char c = peek();
    if (c == '=') {
      attr.op = attribute_operator::equals;
      ++pos_;
    } else if (peek(1) == '=' && has(1)) {
      switch (c) {
        case '~':
          attr.op = attribute_operator::includes;
          break;
        case '|':
          attr.op = attribute_operator::dash_match;
          break;
        case '^':
          attr.op = attribute_operator::prefix;
          break;
        case '$':
          attr.op = attribute_operator::suffix;
          break;
        case '*':
          attr.op = attribute_operator::substring;
          break;
        default:
          return fail(pos_, "expected an attribute operator");
      }
      pos_ += 2;
    } else {
      return fail(pos_, "expected an attribute operator");
    }
    skip_whitespace();
    if (at_end()) return fail(pos_, "expected an attribute value");
    if (peek() == '"' || peek() == '\'') {
      if (!parse_string(attr.value)) return false;
    } else if (!parse_ident(attr.value, "expected an attribute value")) {
      return false;
    }
    skip_whitespace();
    // Stays unset without a flag, so that an explicit `s` can be told from no flag at all.
    std::optional<bool> ignore_case;
    if (!at_end() && peek() != ']') {
      const std::size_t flag_at = pos_;
      std::string flag;
      if (!parse_ident(flag, "expected ]")) return false;
      if (equals_folded("i", flag)) {
        ignore_case = true;
      } else if (equals_folded("s", flag)) {
        ignore_case = false;
      } else {
        return fail(flag_at, "unknown attribute flag");
      }
      skip_whitespace();
    }
    if (at_end() || peek() != ']') return fail(pos_, "expected ]");
    ++pos_;
    // An explicit flag overrides the table. `[type=TEXT]` ignores case because type is listed and
    // is stored as "text"; `[type=TEXT s]` keeps both its case and exact comparison.
    attr.ignore_case = ignore_case.value_or(value_case_insensitive_by_default(attr.name));
    if (attr.ignore_case) attr.value = ascii_lower(attr.value);
    return true;
  }

  bool parse_pseudo(simple_selector& pseudo, int depth, bool inside_has) {
    // The colon is already consumed, so start - 1 is the offset of the colon in the errors below.
    const std::size_t start = pos_;
    if (peek() == ':' && has(0)) return fail(pos_ - 1, "pseudo-elements are not supported");
    std::string name;
    if (!parse_ident(name, "expected a pseudo-class name")) return false;
    name = ascii_lower(name);
    const bool function = peek() == '(' && has(0);
    if (!function) {
      static constexpr std::pair<std::string_view, simple_kind> plain[] = {
          {"first-child", simple_kind::first_child},
          {"last-child", simple_kind::last_child},
          {"only-child", simple_kind::only_child},
          {"first-of-type", simple_kind::first_of_type},
          {"last-of-type", simple_kind::last_of_type},
          {"only-of-type", simple_kind::only_of_type},
          {"empty", simple_kind::empty},
          {"root", simple_kind::root},
      };
      for (const auto& [n, kind] : plain) {
        if (n == name) {
          pseudo.kind = kind;
          return true;
        }
      }
      // These may be written with a single colon in CSS, so they get the pseudo-element message
      // instead of the general one.
      if (name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
        return fail(start - 1, "pseudo-elements are not supported");
      }
      return fail(start - 1, "unsupported pseudo-class");
    }
    ++pos_;  // "("
    // Checked before descending, because each level of arguments goes back through parse_list and
    // uses more stack.
    if (depth + 1 > max_nesting) return fail(start - 1, "selector nesting too deep");
    if (name == "not" || name == "is" || name == "where" || name == "has") {
      const bool is_has = name == "has";
      // The flag is handed down through :not() and :is() as well, so `:has(:not(:has(a)))` is also
      // refused.
      if (is_has && inside_has) return fail(start - 1, ":has() cannot be nested in :has()");
      // :where() differs from :is() just in specificity, which plays no part in a yes-or-no match,
      // so both share one kind.
      pseudo.kind = name == "not" ? simple_kind::not_ : is_has ? simple_kind::has : simple_kind::is;
      skip_whitespace();
      if (peek() == ')' || at_end()) return fail(pos_, "expected a selector");
      selector_list& list = pseudo.arguments.emplace_back();
      // Only :has() takes relative selectors; a leading combinator inside :not() or :is() fails as
      // a missing selector.
      if (!parse_list(list, is_has, depth + 1, inside_has || is_has)) return false;
      return expect_close();
    }
    static constexpr std::pair<std::string_view, simple_kind> nth[] = {
        {"nth-child", simple_kind::nth_child},
        {"nth-last-child", simple_kind::nth_last_child},
        {"nth-of-type", simple_kind::nth_of_type},
        {"nth-last-of-type", simple_kind::nth_last_of_type},
    };
    for (const auto& [n, kind] : nth) {
      if (n != name) continue;
      pseudo.kind = kind;
      skip_whitespace();
      if (!parse_nth(pseudo.nth)) return false;
      const bool spaced = skip_whitespace();
      const bool takes_of = kind == simple_kind::nth_child || kind == simple_kind::nth_last_child;
      // Without an "of" part `arguments` stays empty, which match_nth takes as a request for the
      // plain child position. For the of-type kinds a trailing "of" is left for expect_close to
      // reject.
      if (takes_of && spaced && (peek() | 0x20) == 'o' && (peek(1) | 0x20) == 'f' && has(2) &&
          is_whitespace(peek(2))) {
        pos_ += 2;
        skip_whitespace();
        selector_list& list = pseudo.arguments.emplace_back();
        if (!parse_list(list, false, depth + 1, inside_has)) return false;
      }
      return expect_close();
    }
    return fail(start - 1, "unsupported pseudo-class");
  }

  bool expect_close() {
    skip_whitespace();
    if (at_end() || peek() != ')') return fail(pos_, "expected )");
    ++pos_;
    return true;
  }

  bool parse_digits(std::int64_t& out) {
    if (!has(0) || !is_digit(peek())) return fail(pos_, "expected a number");
    const std::size_t start = pos_;
    std::int64_t v = 0;
    while (has(0) && is_digit(peek())) {
      v = v * 10 + (peek() - '0');
      // Checked after each digit, so v stays below about ten times the limit and cannot overflow,
      // however many digits follow.
      if (v > max_nth_number) return fail(start, "number too large");
      ++pos_;
    }
    out = v;
    return true;
  }

  // an+b, odd, even; the form is checked byte by byte as CSS tokenizes it: the sign sticks to
  // the number or the n, and whitespace may stand only around the sign of b.
  bool parse_nth(nth_formula& f) {
    const std::size_t start = pos_;
    // Words starting with n, such as `n+2`, and those with a leading hyphen, such as `-n+3`, are
    // left for the formula code below.
    if (starts_ident() && peek() != '-' && (peek() | 0x20) != 'n') {
      std::string word = ascii_lower(consume_name());
      if (word == "odd") {
        f = {2, 1};
        return true;
      }
      if (word == "even") {
        f = {2, 0};
        return true;
      }
      return fail(start, "invalid an+b");
    }
    std::int64_t sign = 1;
    if (peek() == '+' || peek() == '-') {
      sign = peek() == '-' ? -1 : 1;
      ++pos_;
    }
    // A missing coefficient means 1: `-n+3` has no digits before the n and yields a = -1, b = 3.
    std::int64_t a = 1;
    bool has_a_digits = false;
    if (has(0) && is_digit(peek())) {
      if (!parse_digits(a)) return false;
      has_a_digits = true;
    }
    if (!has(0) || (peek() | 0x20) != 'n') {
      if (!has_a_digits) return fail(start, "invalid an+b");
      // A number alone is a fixed position: `5` becomes a = 0, b = 5, which matches index 5 only.
      f = {0, sign * a};
      return true;
    }
    ++pos_;  // n
    f.a = sign * a;
    f.b = 0;
    if (has(0) && (is_name_char(peek()) || peek() == '\\')) {
      // "n-1" is one identifier in CSS; anything else glued to the n is not a formula.
      if (peek() == '-' && has(1) && is_digit(peek(1))) {
        ++pos_;
        std::int64_t b = 0;
        if (!parse_digits(b)) return false;
        // Rejects `n-1x`, where more name characters are glued to the number.
        if (has(0) && (is_name_char(peek()) || peek() == '\\')) return fail(pos_, "invalid an+b");
        f.b = -b;
        return true;
      }
      // A hyphen not followed by a digit, as in `n- 1`, falls through to the sign handling below,
      // which allows whitespace before the number.
      if (peek() != '-') return fail(pos_, "invalid an+b");
    }
    const std::size_t after_n = pos_;
    skip_whitespace();
    if (peek() == '+' || peek() == '-') {
      const std::int64_t b_sign = peek() == '-' ? -1 : 1;
      ++pos_;
      skip_whitespace();
      std::int64_t b = 0;
      if (!parse_digits(b)) return false;
      f.b = b_sign * b;
      return true;
    }
    // Gives back the whitespace after the n. Otherwise parse_pseudo would not see it and would
    // refuse the "of" in `n of .a`.
    pos_ = after_n;
    return true;
  }

  // Borrowed from the caller of compile_selector; it has to stay valid until run() returns.
  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<parse_error> error_;
};

compile_result compile_selector(std::string_view text) { return selector_parser(text).run(); }

namespace {

// Has to cover the attributes that the matcher looks up: id, class and those named in attribute
// selectors. A new kind that reads another attribute needs an entry here too.
void collect_attribute_names(const selector_list& list, std::vector<std::string>& out) {
  const auto add = [&out](std::string_view name) {
    // A linear search keeps the names unique and in the order first met.
    for (const std::string& known : out) {
      if (known == name) return;
    }
    out.emplace_back(name);
  };
  for (const complex_selector& complex : list.items) {
    for (const compound_selector& compound : complex.compounds) {
      for (const simple_selector& simple : compound.simples) {
        if (simple.kind == simple_kind::id) add("id");
        if (simple.kind == simple_kind::class_name) add("class");
        if (simple.kind == simple_kind::attribute) add(simple.name);
        for (const selector_list& argument : simple.arguments) {
          // Names inside :not(), :is(), :has() and "of S" go into the same list, so duplicates
          // across levels are dropped as well.
          collect_attribute_names(argument, out);
        }
      }
    }
  }
}

}  // namespace

// The result is empty if the selector tests no attributes, as with `div > p`. Names from attribute
// selectors are in lower case.
std::vector<std::string> attribute_names_used(const compiled_selector& selector) {
  std::vector<std::string> out;
  collect_attribute_names(selector.list(), out);
  return out;
}

}  // namespace mavlen::filter::selector
