#pragma once

// CSS selectors for the body filters: a parser that compiles selector text once into a
// `compiled_selector`, which is then matched against many element trees (matcher.h).
//
//   auto compiled = compile_selector("div.ad > a[href^='http' i]");
//   if (!compiled.ok()) log_error(compiled.error().message());
//
// Supported: type and universal selectors, #id, .class, attribute selectors with every operator
// ([a] = ~= |= ^= $= *=) and the i / s flags, the four combinators (descendant, >, +, ~),
// selector lists, :not() :is() :where() (complex selector lists), :has() with relative
// selectors, :first-child :last-child :only-child :first-of-type :last-of-type :only-of-type
// :empty :root, :nth-child() :nth-last-child() (with "of S") :nth-of-type() :nth-last-of-type()
// with an+b / odd / even, CSS escapes in identifiers and strings, CSS comments.
//
// Not supported, reported as parse errors: namespaces (ns|a), pseudo-elements (::before),
// other pseudo-classes (:hover, :checked, ...), :has() inside :has(). Arguments of :is() and
// :where() are parsed strictly: one invalid item makes the whole selector invalid.
//
// Case rules (HTML documents, no quirks): type selectors and attribute names match without
// regard to ASCII case; ids and classes match case-sensitively; attribute values match
// case-sensitively unless the i flag is given, or the attribute is one of the attributes whose
// values HTML compares without regard to ASCII case (type, lang, rel, ...) and the s flag is not.
//
// Limits (they bound the matcher's recursion): functional pseudo-classes nest at most
// `max_nesting` deep, a complex selector has at most `max_compounds` compounds; the text must be
// valid UTF-8 without NUL bytes. Errors carry the byte offset where parsing stopped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mavlen::filter::selector {

inline constexpr int max_nesting = 16;
inline constexpr std::size_t max_compounds = 64;

enum class combinator : std::uint8_t {
  descendant,          // "a b"
  child,               // "a > b"
  next_sibling,        // "a + b"
  subsequent_sibling,  // "a ~ b"
};

enum class attribute_operator : std::uint8_t {
  exists,      // [a]
  equals,      // [a=v]
  includes,    // [a~=v]   whitespace-separated word
  dash_match,  // [a|=v]   v or v-...
  prefix,      // [a^=v]
  suffix,      // [a$=v]
  substring,   // [a*=v]
};

enum class simple_kind : std::uint8_t {
  type,        // name
  id,          // name
  class_name,  // name
  attribute,   // name, op, value, ignore_case
  not_,        // arguments[0]
  is,          // arguments[0] (also :where)
  has,         // arguments[0]: relative selectors
  first_child,
  last_child,
  only_child,
  first_of_type,
  last_of_type,
  only_of_type,
  empty,
  root,
  nth_child,  // nth, arguments[0] optional ("of S")
  nth_last_child,
  nth_of_type,
  nth_last_of_type,
};

// Elements whose 1-based position i satisfies i = a*n + b for some integer n >= 0.
struct nth_formula {
  std::int64_t a = 0;
  std::int64_t b = 0;
  bool matches(std::int64_t index) const;
};

struct selector_list;

struct simple_selector {
  simple_kind kind = simple_kind::type;
  attribute_operator op = attribute_operator::exists;
  bool ignore_case = false;  // attribute values: compare ASCII case-insensitively
  std::string name;          // lower-cased for type and attribute selectors
  std::string value;         // attribute value (lower-cased when ignore_case)
  nth_formula nth;
  std::vector<selector_list> arguments;  // empty or one list
};

// Simple selectors that must all hold for one element; an empty list is the universal selector.
struct compound_selector {
  std::vector<simple_selector> simples;
  // How this compound relates to the next compound to its left (or, for the leftmost compound of
  // a relative selector, to the :has() anchor).
  combinator left = combinator::descendant;
};

// Compounds stored right to left: compounds[0] is the subject.
struct complex_selector {
  std::vector<compound_selector> compounds;
  // Relative selector (inside :has()): the leftmost compound relates to the anchor element through
  // its `left` combinator.
  bool relative = false;
};

struct selector_list {
  std::vector<complex_selector> items;
};

struct parse_error {
  std::size_t offset = 0;
  std::string reason;
  // "<reason> at offset <offset>", the text written into logs.
  std::string message() const;
};

// A selector ready for matching; immutable, so one instance may be shared by threads.
class compiled_selector {
 public:
  const selector_list& list() const { return list_; }
  const std::string& text() const { return text_; }

 private:
  friend class selector_parser;
  selector_list list_;
  std::string text_;
};

// Either a compiled selector or the reason it does not parse.
class compile_result {
 public:
  compile_result(compiled_selector s) : state_(std::move(s)) {}  // NOLINT: implicit
  compile_result(parse_error e) : state_(std::move(e)) {}        // NOLINT: implicit
  bool ok() const { return state_.index() == 0; }
  const compiled_selector& value() const { return std::get<0>(state_); }
  compiled_selector& value() { return std::get<0>(state_); }
  const parse_error& error() const { return std::get<1>(state_); }

 private:
  std::variant<compiled_selector, parse_error> state_;
};

// Parses `text`. Never throws for any input (bad UTF-8, NUL, deep nesting, huge input).
compile_result compile_selector(std::string_view text);

// The lower-case names of every attribute `selector` can look at ("id" for #id, "class" for
// .class, the names of attribute selectors, in arguments too), each once. An element tree that
// holds only these attributes answers the selector as the full tree does.
std::vector<std::string> attribute_names_used(const compiled_selector& selector);

}  // namespace mavlen::filter::selector
