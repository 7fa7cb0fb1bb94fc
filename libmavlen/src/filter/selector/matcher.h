#pragma once

// Matching compiled selectors against an element tree. Matching allocates nothing and never
// changes the selector or the tree, so one compiled selector may be matched from several threads
// at once (each with its own tree).
//
// Cost: combinators are matched right to left with early exits that keep chains of descendant and
// sibling combinators polynomial; :has() scans the anchor's descendants (or following siblings'
// subtrees) once per anchor; :nth-*-of-type() and "of S" walk the siblings.

#include "filter/selector/element_tree.h"
#include "filter/selector/selector.h"

namespace mavlen::filter::selector {

// True when element `e` of `tree` matches `selector` (element 0, the synthetic root, included).
bool matches(const element_tree& tree, element_id e, const compiled_selector& selector);

// True when at least one element of the fragment (every element but the synthetic root) matches.
bool matches_any(const element_tree& tree, const compiled_selector& selector);

}  // namespace mavlen::filter::selector
