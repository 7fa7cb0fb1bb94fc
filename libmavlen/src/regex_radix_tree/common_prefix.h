#pragma once

// Where a pattern text may be cut into a shared prefix and a rest without breaking its syntax.
//
// A cut point is a position after a character that is outside every group "(...)" and is not an
// escaping backslash; positions inside a multi-byte UTF-8 character are never cut points.
// Character classes "[...]" get no special treatment. Positions and lengths are byte offsets into
// UTF-8 text; because cuts fall on character boundaries only, a byte offset returned here always
// denotes the same cut as the corresponding count of characters.

#include <cstddef>
#include <string_view>

namespace mavlen::regex_radix_tree {

// Length of the longest common prefix of `a` and `b` that ends on a cut point (0 when there is
// none). The prefix text is the first `common_prefix_length(a, b)` bytes of `a`.
// Examples: /blog\.html and /blog\-x give 5 (/blog); /a/(?:[0-9]+) and /a/(?:[a-z]+) give 3.
std::size_t common_prefix_length(std::string_view a, std::string_view b);

// End of the first segment of `pattern` that starts at `from`: the first cut point after `from`,
// scanning with a fresh state (no open group, no pending escape), which is exact when `from` is
// itself a cut point or 0. Returns std::string_view::npos when no cut point follows `from`.
//
// Two texts sharing the prefix up to the cut point `from` have a common prefix length greater than
// `from` exactly when their first segments after `from` are equal; the tree uses this to find the
// one child an item can descend into without comparing it with every sibling.
std::size_t first_segment_end(std::string_view pattern, std::size_t from);

// True when `pattern` ends with a backslash that escapes nothing (an odd run of trailing
// backslashes). Such a pattern is malformed; appending an anchor to it would silently turn the
// backslash into an escape of that anchor.
bool ends_with_dangling_escape(std::string_view pattern);

}  // namespace mavlen::regex_radix_tree
