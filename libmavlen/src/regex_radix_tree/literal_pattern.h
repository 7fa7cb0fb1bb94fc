#pragma once

// Patterns that are plain text. Most tree prefixes are escaped literal text (only markers bring
// groups), and testing "^" + literal is a starts-with test, "^" + literal + "$" an equality
// test: no expression needs to be compiled for them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mavlen::regex_radix_tree {

// The text `pattern` matches when it matches exactly one text under RE2's UTF-8 syntax with the
// given case flag; nullopt when it may match anything else or may not compile. Recognised: valid
// UTF-8 without meta characters (\ . + * ? ( ) | [ ] { } ^ $), where a backslash may escape one
// ASCII punctuation character other than "_". Case-insensitive patterns qualify only when they
// contain no letters at all and are plain ASCII, since case folding reaches beyond ASCII ("k"
// also matches the Kelvin sign).
std::optional<std::string> literal_text(std::string_view pattern, bool ignore_case);

// The literal text every match of "^" + `pattern` (with or without a trailing "$") begins with:
// the plain characters and escaped punctuation at the start of the pattern, up to the first other
// syntax, less a last character that a quantifier follows ("/ab*" gives "/a"). Case-insensitive
// patterns stop at their first non-ASCII character and keep ASCII letters lower-cased.
// Nothing when the anchor does not hold for the whole pattern (an alternation outside every
// group: "^a|b" also matches "xb") or when the pattern uses syntax this scan does not follow
// (\Q...\E quoting, an unclosed class). The answer is meant for patterns that compile; for one
// that does not, it may be anything.
std::optional<std::string> literal_head(std::string_view pattern, bool ignore_case);

// The literal text every match of "^" + `pattern` + "$" ends with: the plain characters and
// escaped punctuation at the end of the pattern, after its last other syntax, less any character
// a quantifier follows ("(?:[0-9]+)/x\\.html" gives "/x.html"). Case-insensitive patterns keep
// only ASCII there, with letters lower-cased. Nothing when the end anchor does not hold for the
// whole pattern (an alternation outside every group), when flags such as "(?i)" may change how
// the end matches, or when the pattern uses syntax this scan does not follow (\Q...\E quoting,
// octal and other escapes it does not know). Meant for patterns that compile, like literal_head.
std::optional<std::string> literal_tail(std::string_view pattern, bool ignore_case);

// Whether `expression`, the content of a group, is one self-contained expression that matches the
// same texts wherever it stands: parentheses balanced outside escapes and classes, and nothing
// that looks at the text around it (the anchors ^ $ \\A \\z, word boundaries) or that this scan
// does not follow (quoting, single bytes, unknown escapes, unclosed classes). Conservative: false
// whenever unsure.
bool stands_alone(std::string_view expression);

// The item of `expression` when it is one item that matches exactly one character (".", a
// bracket class, \d \D \s \S \w \W, \pL or \p{...}, an escape for one character, or a
// plain ASCII character) followed by "*" or "+" and nothing else: a run whose greedy reading
// prefers the longest run, each character matched alone. `at_least_one` tells "+" from "*".
// Nothing for any other expression, lazy forms ("*?") included. Meant for expressions that
// compile.
std::optional<std::string_view> repeated_character(std::string_view expression, bool& at_least_one);

// How a case-sensitive pattern may end: plain text `before`, then one group holding a simple
// class repeated ("(?:[0-9]+)", "(?:[^/]*)", "(?:\\d+)"), then the literal tail (possibly empty):
// "/section-(?:[a-z]+)/(?:[0-9]+)\\.html" ends with before "/", class [0-9], tail ".html". The
// class holds no byte of `before`'s last character, so in a value that matches, the repeated part
// is the longest run of class characters before the tail, and `before` ends where that run
// starts: which fixes `before`'s position in the value from its end alone.
struct RunTail {
  // Whether ASCII byte b is in the class (bit b).
  std::uint64_t ascii[2] = {0, 0};
  // A negated class also holds every character outside ASCII; a byte of one does not tell which
  // character it belongs to, so a run reaching such a byte is not followed.
  bool negated = false;
  bool allow_empty = false;  // "*" rather than "+"
  std::string before;
  std::string tail;

  bool holds(unsigned char byte) const { return ((ascii[byte >> 6] >> (byte & 63)) & 1) != 0; }
};

// The RunTail of `pattern` (read case-sensitively), or nothing when the pattern does not end so
// or uses syntax this scan does not follow. Meant for patterns that compile.
std::optional<RunTail> run_tail(std::string_view pattern);

// False when no value can match "^" + pattern + "$" unless it ends with `tail` =
// literal_tail(pattern, ignore_case) and `value` does not: a sure "cannot match". With
// `ignore_case`, ASCII letters compare ignoring ASCII case, and a non-ASCII byte of the value
// facing a letter of the tail ends the comparison with true (it may end a case variant).
bool may_end_with(std::string_view value, std::string_view tail, bool ignore_case);

// False when no value can match "^" + pattern unless it begins with `head` =
// literal_head(pattern, ignore_case) and `value` does not: a sure "cannot match". With
// `ignore_case`, ASCII letters compare ignoring ASCII case, and a non-ASCII character of the value
// facing a letter of the head ends the comparison with true (it may be a case variant, such as
// the Kelvin sign for "k").
bool may_begin_with(std::string_view value, std::string_view head, bool ignore_case);

}  // namespace mavlen::regex_radix_tree
