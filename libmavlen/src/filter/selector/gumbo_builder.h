#pragma once

// Builds the element tree of an HTML fragment with gumbo's standard HTML5 fragment parse (context
// element body, HTML namespace). The element gumbo puts above the fragment (html) becomes the
// synthetic root. Comments are dropped; text only marks its parent as not empty; the contents of a
// template element are not part of the tree (as in the DOM, where they live in a separate
// fragment).
//
// Cost: gumbo builds a whole document per call (tens of MB/s); see fast_builder.h for the path
// that avoids it in the common case.

#include <string_view>

#include "filter/selector/element_tree.h"

namespace mavlen::filter::selector {

// Replaces the content of `tree` with the tree of `html`. Any input is accepted.
void build_with_gumbo(std::string_view html, element_tree& tree);

}  // namespace mavlen::filter::selector
