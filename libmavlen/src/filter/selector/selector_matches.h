#pragma once

// The selector test of the body filters: does any element of an HTML fragment match a CSS
// selector?
//
// The fragment is parsed as HTML5 parses a fragment in a body context; its elements hang below a
// synthetic html root, which counts for combinators and :root but is never itself the answer.
// The common well-formed fragment is read straight from its tokens (fast_builder.h); anything
// else goes through the full HTML5 parse (gumbo_builder.h). Both give the same tree.
//
// Thread safety: both functions may run on several threads at once; each thread reuses its own
// scratch tree, so a warm call allocates nothing on the fast path.

#include <string_view>

#include "filter/selector/selector.h"

namespace mavlen::filter::selector {

// True when an element of `html` matches `selector`. A fragment nested deeper than
// `max_fragment_depth` elements is not parsed: the answer is false and an error is logged
//   Cannot test selector {selector}: fragment nested deeper than 512 elements
bool selector_matches(std::string_view html, const compiled_selector& selector);

// Logs the error record of a selector that does not parse, at error level:
//   Cannot parse selector {selector}: {reason} at offset {byte offset}
// For callers that compile a selector once and must report it at every test.
void log_selector_error(std::string_view selector, const parse_error& error);

// Compiles `selector` and tests it. When it does not parse, logs at error level
//   Cannot parse selector {selector}: {reason} at offset {byte offset}
// (for example "Cannot parse selector div[: expected an attribute name at offset 4") and answers
// false.
bool selector_matches(std::string_view html, std::string_view selector);

}  // namespace mavlen::filter::selector
