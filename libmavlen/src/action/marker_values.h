#pragma once

// The marker values of a matched route for a request: captured from the path and query, then the
// host, then the fields named exactly as each regular-expression header condition of the rule
// (in rule order, and for one condition in field order); a later value replaces an earlier one of
// the same name.
//
// A request may carry thousands of fields of one name, and many matched rules may each capture
// from them: the capture of each rule then read every field. A HeaderCaptureIndex, made once per
// action build for the routes being folded, runs every field of such a name once through one RE2
// set of those rules' condition expressions (whole-value matches) and keeps, for each expression,
// the last field it matches whole; a capture from a field that it does not match whole gives
// nothing, so each rule's captures start there. Results are those of reading every field.

#include <cstddef>
#include <optional>
#include <unordered_map>
#include <vector>

#include "router/marker_string.h"

namespace mavlen::http {
struct Request;
}
namespace mavlen::router {
struct Route;
}

namespace mavlen::action {

class HeaderCaptureIndex {
 public:
  // Names with fewer fields than this are read field by field.
  static constexpr std::size_t kIndexedFields = 16;

  // An empty index: every condition is read field by field.
  HeaderCaptureIndex() = default;
  // For the conditions of `routes` against `request`, which must outlive the index unchanged.
  HeaderCaptureIndex(const std::vector<const router::Route*>& routes, const http::Request& request);

  // For a condition expression the index covers: the position in the request's fields after the
  // last field it matches whole (0: none). Nothing when the index does not cover it.
  std::optional<std::size_t> end_of_whole_matches(const router::MarkerString& regex) const;

 private:
  std::unordered_map<const router::MarkerString*, std::size_t> ends_;
};

// The route's marker values for `request` (see above); `index` may be null.
router::MarkerValues collect_marker_values(const router::Route& route, const http::Request& request,
                                           const HeaderCaptureIndex* index);

}  // namespace mavlen::action
