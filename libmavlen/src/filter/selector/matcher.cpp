/*
 * Decides whether an element satisfies a compiled selector by following the parent, sibling and
 * subtree links of the tree. Both entry points create a short-lived matcher over the borrowed tree
 * and ask match_list, which tries the alternatives of a list in turn. match_from starts at the
 * rightmost compound, stored at index 0, and recurses leftwards through the combinators.
 * match_simple tests a single condition and goes back into match_list or match_has for nested
 * selectors. Case folding relies on the selector side having been lower-cased when it was
 * compiled.
 */
#include "filter/selector/matcher.h"

namespace mavlen::filter::selector {

namespace {

bool is_html_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `lower` is already lower-case when `fold` is set.
bool same_text(std::string_view text, std::string_view lower, bool fold) {
  if (!fold) return text == lower;
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

bool contains_text(std::string_view text, std::string_view needle, bool fold) {
  if (!fold) return text.find(needle) != std::string_view::npos;
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (same_text(text.substr(i, needle.size()), needle, true)) return true;
  }
  return false;
}

// Calls `f` with each whitespace-separated word of `text` until it answers true.
template <class F>
bool any_word(std::string_view text, F&& f) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_html_whitespace(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_html_whitespace(text[i])) ++i;
    // Text ending in whitespace leaves an empty stretch after the last word, which must not reach
    // `f`.
    if (i > start && f(text.substr(start, i - start))) return true;
  }
  return false;
}

bool match_attribute(const simple_selector& s, std::string_view value) {
  const std::string_view v = s.value;
  const bool fold = s.ignore_case;
  switch (s.op) {
    case attribute_operator::exists:
      return true;
    case attribute_operator::equals:
      return same_text(value, v, fold);
    case attribute_operator::includes: {
      // A value that is empty or contains whitespace can never equal a single word, so it is
      // answered before the scan.
      if (v.empty()) return false;
      for (char c : v) {
        if (is_html_whitespace(c)) return false;
      }
      return any_word(value, [&](std::string_view w) { return same_text(w, v, fold); });
    }
    case attribute_operator::dash_match:
      // Equal lengths leave only a full match. A longer value needs a hyphen right after the
      // prefix: for "en", "en-US" passes because value[2] is '-', while "english" fails on its
      // 'g'.
      if (value.size() == v.size()) return same_text(value, v, fold);
      return value.size() > v.size() && value[v.size()] == '-' &&
             same_text(value.substr(0, v.size()), v, fold);
    case attribute_operator::prefix:
      // Without the empty test here and in the next two cases, an empty value would match every
      // element that has the attribute.
      return !v.empty() && value.size() >= v.size() &&
             same_text(value.substr(0, v.size()), v, fold);
    case attribute_operator::suffix:
      return !v.empty() && value.size() >= v.size() &&
             same_text(value.substr(value.size() - v.size()), v, fold);
    case attribute_operator::substring:
      return !v.empty() && contains_text(value, v, fold);
  }
  return false;
}

// How a failed match constrains the search of the combinator loops above it: a failure that no
// other sibling (or no other ancestor) could turn into a match ends those loops early.
enum class outcome {
  matches,
  // This candidate does not fit, but a different ancestor or sibling still may.
  fails_locally,
  // The preceding siblings ran out. Earlier siblings have even fewer before them, so the sibling
  // loop stops, while the descendant loop goes on to ancestors with sibling lists of their own.
  fails_all_siblings,
  // The ancestors ran out. Siblings share the same ancestors and higher elements have fewer, so
  // both loops stop.
  fails_completely,
};

class matcher {
 public:
  explicit matcher(const element_tree& tree) : t_(tree) {}

  bool match_list(const selector_list& list, element_id e) const {
    for (const complex_selector& c : list.items) {
      // Index 0 is the rightmost compound, the one `e` itself must satisfy. no_element serves as
      // anchor because lists matched here are not relative.
      if (match_from(c, 0, e, no_element) == outcome::matches) return true;
    }
    return false;
  }

 private:
  // Compound i of c must match x; anchor is the :has() element for relative selectors.
  outcome match_from(const complex_selector& c, std::size_t i, element_id x,
                     element_id anchor) const {
    if (i == c.compounds.size()) {
      // Only relative selectors get here: x must be the anchor itself.
      return x == anchor ? outcome::matches : outcome::fails_locally;
    }
    if (!match_compound(c.compounds[i], x)) return outcome::fails_locally;
    // A non-relative selector is done at its leftmost compound, whose `left` is not read. A
    // relative one follows that link once more and must land on the anchor.
    if (i + 1 == c.compounds.size() && !c.relative) return outcome::matches;
    switch (c.compounds[i].left) {
      case combinator::descendant:
        // For `a > b c` the compounds are c, b, a. Once c fits x, each ancestor is tried as b; a b
        // whose parent is not a gives fails_locally, and the walk continues to an outer b.
        for (element_id p = t_.parent(x); p != no_element; p = t_.parent(p)) {
          const outcome r = match_from(c, i + 1, p, anchor);
          if (r == outcome::matches || r == outcome::fails_completely) return r;
        }
        return outcome::fails_completely;
      case combinator::child: {
        const element_id p = t_.parent(x);
        if (p == no_element) return outcome::fails_completely;
        return match_from(c, i + 1, p, anchor);
      }
      case combinator::next_sibling: {
        const element_id s = t_.previous_sibling(x);
        if (s == no_element) return outcome::fails_all_siblings;
        return match_from(c, i + 1, s, anchor);
      }
      case combinator::subsequent_sibling:
        for (element_id s = t_.previous_sibling(x); s != no_element; s = t_.previous_sibling(s)) {
          const outcome r = match_from(c, i + 1, s, anchor);
          if (r != outcome::fails_locally) return r;
        }
        return outcome::fails_all_siblings;
    }
    return outcome::fails_completely;
  }

  bool match_compound(const compound_selector& compound, element_id x) const {
    for (const simple_selector& s : compound.simples) {
      if (!match_simple(s, x)) return false;
    }
    return true;
  }

  bool match_has(const selector_list& list, element_id anchor) const {
    for (const complex_selector& c : list.items) {
      // compounds.back() relates to the anchor: descendants for " " and ">", later siblings'
      // subtrees for "+" and "~".
      element_id begin = anchor + 1;
      // Relies on ids in document order: the anchor's descendants fill the range from anchor + 1
      // up to, but not including, subtree_end(anchor).
      element_id end = t_.subtree_end(anchor);
      const combinator lead = c.compounds.back().left;
      if (lead == combinator::next_sibling || lead == combinator::subsequent_sibling) {
        const element_id p = t_.parent(anchor);
        if (p == no_element) continue;
        // Starting after the anchor's subtree leaves out its own descendants. Ending with the
        // parent's subtree takes in the contents of later siblings, as `:has(+ a b)` needs, where
        // b lies inside the sibling.
        begin = t_.subtree_end(anchor);
        end = t_.subtree_end(p);
      }
      for (element_id x = begin; x < end; ++x) {
        // The range may hold elements that are not related to the anchor as required; match_from
        // checks the exact path back to it.
        if (match_from(c, 0, x, anchor) == outcome::matches) return true;
      }
    }
    return false;
  }

  // Position of x among its siblings that `counts` accepts, from the start or from the end.
  template <class F>
  std::int64_t position_among(element_id x, bool from_end, F&& counts) const {
    // x counts as 1 without being passed to `counts`, so callers must know that it qualifies.
    std::int64_t n = 1;
    if (from_end) {
      for (element_id s = t_.next_sibling(x); s != no_element; s = t_.next_sibling(s)) {
        if (counts(s)) ++n;
      }
    } else {
      for (element_id s = t_.previous_sibling(x); s != no_element; s = t_.previous_sibling(s)) {
        if (counts(s)) ++n;
      }
    }
    return n;
  }

  std::int64_t child_position(element_id x, bool from_end) const {
    const element_id p = t_.parent(x);
    if (!from_end) return t_.child_position(x);
    if (p == no_element) return 1;
    // With 5 children, the second from the start is 5 - 2 + 1 = 4th from the end. The cast keeps
    // the subtraction in signed 64-bit numbers.
    return static_cast<std::int64_t>(t_.child_count(p)) - t_.child_position(x) + 1;
  }

  std::int64_t type_position(element_id x, bool from_end) const {
    const std::string_view name = t_.name(x);
    return position_among(x, from_end, [&](element_id s) { return t_.name(s) == name; });
  }

  bool match_nth(const simple_selector& s, element_id x) const {
    switch (s.kind) {
      case simple_kind::nth_child:
      case simple_kind::nth_last_child: {
        const bool from_end = s.kind == simple_kind::nth_last_child;
        if (s.arguments.empty()) return s.nth.matches(child_position(x, from_end));
        const selector_list& of = s.arguments.front();
        // x has to match S itself, since position_among counts it unconditionally.
        if (!match_list(of, x)) return false;
        return s.nth.matches(
            position_among(x, from_end, [&](element_id y) { return match_list(of, y); }));
      }
      case simple_kind::nth_of_type:
        return s.nth.matches(type_position(x, false));
      case simple_kind::nth_last_of_type:
        return s.nth.matches(type_position(x, true));
      default:
        return false;
    }
  }

  bool match_simple(const simple_selector& s, element_id x) const {
    std::string_view value;
    switch (s.kind) {
      case simple_kind::type:
        // An exact comparison is enough because the parser lower-cases type names; ids and classes
        // keep their case.
        return t_.name(x) == s.name;
      case simple_kind::id:
        return t_.find_attribute(x, "id", &value) && value == s.name;
      case simple_kind::class_name:
        return t_.find_attribute(x, "class", &value) &&
               any_word(value, [&](std::string_view w) { return w == s.name; });
      case simple_kind::attribute:
        return t_.find_attribute(x, s.name, &value) && match_attribute(s, value);
      case simple_kind::not_:
        // The parser stores exactly one list for :not(), :is() and :has(), which is what makes
        // front() valid in these cases.
        return !match_list(s.arguments.front(), x);
      case simple_kind::is:
        return match_list(s.arguments.front(), x);
      case simple_kind::has:
        return match_has(s.arguments.front(), x);
      case simple_kind::first_child:
        return t_.previous_sibling(x) == no_element;
      case simple_kind::last_child:
        return t_.next_sibling(x) == no_element;
      case simple_kind::only_child:
        return t_.previous_sibling(x) == no_element && t_.next_sibling(x) == no_element;
      case simple_kind::first_of_type:
        return type_position(x, false) == 1;
      case simple_kind::last_of_type:
        return type_position(x, true) == 1;
      case simple_kind::only_of_type:
        return type_position(x, false) == 1 && type_position(x, true) == 1;
      case simple_kind::empty:
        return t_.is_empty(x);
      case simple_kind::root:
        return x == element_tree::root();
      case simple_kind::nth_child:
      case simple_kind::nth_last_child:
      case simple_kind::nth_of_type:
      case simple_kind::nth_last_of_type:
        return match_nth(s, x);
    }
    return false;
  }

  const element_tree& t_;
};

}  // namespace

bool matches(const element_tree& tree, element_id e, const compiled_selector& selector) {
  return matcher(tree).match_list(selector.list(), e);
}

bool matches_any(const element_tree& tree, const compiled_selector& selector) {
  const matcher m(tree);
  // Id 0 is not offered as a candidate but still serves as an ancestor, so `:root > p` can match
  // here while `:root` alone cannot.
  for (element_id e = 1; e < tree.size(); ++e) {
    if (m.match_list(selector.list(), e)) return true;
  }
  return false;
}

}  // namespace mavlen::filter::selector
