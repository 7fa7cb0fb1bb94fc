#pragma once

// Builds the element tree of an HTML fragment with gumbo's standard HTML5 fragment parse (context
// element body, HTML namespace). The element gumbo puts above the fragment (html) becomes the
// synthetic root. Comments are dropped; text only marks its parent as not empty; the contents of a
// template element are not part of the tree (as in the DOM, where they live in a separate
// fragment).
//
// Cost: gumbo builds a whole document per call (tens of MB/s); see fast_builder.h for the path
// that avoids it in the common case. Its tree construction also takes time in the square of the
// nesting depth (100,000 unclosed divs take tens of seconds), so fragments that open more than
// `max_fragment_depth` elements inside each other are refused before gumbo sees them.

#include <cstddef>
#include <string_view>

#include "filter/selector/element_tree.h"

namespace mavlen::filter::selector {

// Deeper than any real page; a tree this deep is also where the matcher's walks up the ancestors
// would start to cost more than the parse.
inline constexpr std::size_t max_fragment_depth = 512;

// Replaces the content of `tree` with the tree of `html` and answers true; answers false (tree
// unspecified) when the fragment is nested deeper than `max_fragment_depth`, as estimated from its
// tags: every start tag of a non-void element opens one level, an end tag closes the levels up to
// the innermost open element of its name.
bool build_with_gumbo(std::string_view html, element_tree& tree);

}  // namespace mavlen::filter::selector
