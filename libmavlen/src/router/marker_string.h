#pragma once

// Marker strings: a rule text (host, path and query, header operand) in which "@name" stands
// for text matching the marker's expression, compiled into the two regular expressions the
// engine needs.
//
//   std::vector<MarkerPattern> markers = {{"id", "[0-9]+"}};
//   StaticOrDynamic path = compile_marker_string("/products/@id", markers, false);
//   // path.marker_string()->regex   == "/products/(?:[0-9]+)"      (router matching)
//   // path.marker_string()->capture == "/products/(?P<id>[0-9]+)" (value capture)
//   MarkerValues values = capture(path, "/products/42");  // {"id": "42"}
//
// All functions are thread-safe and have no visible state. None of them fails: a text that uses no
// marker compiles to `Static`, and an expression the regular-expression engine rejects captures
// nothing.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace mavlen::router {

// One marker as route compilation hands it over: the marker's name and its expression (already
// percent-encoded by the caller).
struct MarkerPattern {
  std::string name;
  std::string expression;

  bool operator==(const MarkerPattern&) const = default;
};

// Marker name -> captured text.
using MarkerValues = std::map<std::string, std::string>;

struct MarkerString {
  // The escaped source text with each placeholder replaced by "(?:" expression ")".
  std::string regex;
  // The same with each placeholder replaced by "(?P<" name ">" expression ")".
  std::string capture;
  // Marker name -> the named group text used for it in `capture`.
  std::map<std::string, std::string> markers;
  // Whether matching and capturing ignore letter case.
  bool ignore_case = false;

  bool operator==(const MarkerString&) const = default;
};

// Either a literal text (the source used no marker) or a marker string.
class StaticOrDynamic {
 public:
  // The empty literal text; lets records holding one be default-constructed and then read.
  StaticOrDynamic() = default;

  static StaticOrDynamic Static(std::string text);
  static StaticOrDynamic Dynamic(MarkerString marker_string);

  bool is_static() const { return value_.index() == 0; }
  // The literal text, or nullptr when this is a marker string.
  const std::string* static_text() const { return std::get_if<std::string>(&value_); }
  // The marker string, or nullptr when this is a literal text.
  const MarkerString* marker_string() const { return std::get_if<MarkerString>(&value_); }

  bool operator==(const StaticOrDynamic&) const = default;

 private:
  explicit StaticOrDynamic(std::variant<std::string, MarkerString> value)
      : value_(std::move(value)) {}

  std::variant<std::string, MarkerString> value_;
};

// Compiles `input` with `markers` (in the rule's order). Placeholders are replaced longest
// marker name first, so "@idx" is not taken for "@id" followed by "x"; names of equal length keep
// their order. Gives `Static` (lower-cased when `ignore_case`) when no marker occurs in the
// escaped input, `Dynamic` otherwise.
StaticOrDynamic compile_marker_string(std::string_view input,
                                      const std::vector<MarkerPattern>& markers, bool ignore_case);

// Captures the marker values of `text`: the named groups of "^" capture "$" that took part in a
// match, with the letter case they have in `text`. `Static`, no match, or an expression that
// does not compile (for instance a group name used twice, a backreference or a lookaround,
// which the regular-expression engine does not support) give no values. Nothing is logged.
//
// Compiled capture expressions are kept in a bounded memo of the calling thread (at most 1024;
// see marker_string.cpp), so repeated captures with the same marker string do not compile again.
MarkerValues capture(const StaticOrDynamic& pattern, std::string_view text);

// The same for a marker string itself. With `names`, also tells how many names a capture with
// this marker string can give at most: its named groups, nested ones included (0 when it captures
// nothing, an expression that does not compile).
MarkerValues capture(const MarkerString& marker_string, std::string_view text,
                     std::size_t* names = nullptr);

}  // namespace mavlen::router
