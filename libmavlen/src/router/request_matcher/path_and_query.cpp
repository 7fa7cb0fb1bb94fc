/*
 * Finds routes by path and query, using a regex tree for patterns and a hash map for literal
 * texts. Literal matching goes through static_index_, a lookup index built from the map, so
 * changes to the map's entries must invalidate it and match must make it valid before use. remove
 * and trace work on the map itself and do not need the index.
 */
#include "router/request_matcher/path_and_query.h"

#include "router/request_matcher/tree_trace.h"
#include "router/trace.h"

namespace mavlen::router::request_matcher {

PathAndQueryMatcher::PathAndQueryMatcher() : tree_(tree_options()) {}

void PathAndQueryMatcher::insert(const RouteRef& ref) {
  ++count_;
  const StaticOrDynamic& path = ref.route->path_and_query;
  if (const MarkerString* marker_string = path.marker_string()) {
    tree_.insert(marker_string->regex, marker_string->ignore_case, ref);
    return;
  }
  const std::string& text = *path.static_text();
  // Invalidated before the map is touched, since emplace may add an entry the index does not know.
  static_index_.invalidate();
  auto it = static_rules_.find(std::string_view(text));
  if (it == static_rules_.end()) {
    it = static_rules_.emplace(text, RouteMatcher()).first;
  }
  it->second.insert(ref);
}

bool PathAndQueryMatcher::remove(std::string_view rule_id) {
  bool removed = false;
  const std::uint64_t before = tree_.len();
  tree_.remove(rule_id);
  if (tree_.len() != before) {
    removed = true;
  } else {
    for (auto it = static_rules_.begin(); it != static_rules_.end(); ++it) {
      if (it->second.remove(rule_id)) {
        if (it->second.is_empty()) {
          static_rules_.erase(it);
          // Only dropping a whole entry invalidates the index; removing one of two routes under
          // the same text leaves the entry, and the index, in place.
          static_index_.invalidate();
        }
        removed = true;
        break;
      }
    }
  }
  if (removed && count_ > 0) {
    --count_;
  }
  return removed;
}

void PathAndQueryMatcher::match(std::string_view path_and_query, std::vector<const Route*>& out) {
  match(path_and_query, path_hash(path_and_query), out);
}

// The hash must come from path_hash for this same text, as the literal lookup relies on it. The
// index is prepared and prefetched before the tree walk, and the lookup itself follows afterwards
// so that tree routes come first in out.
void PathAndQueryMatcher::match(std::string_view path_and_query, std::size_t hash,
                                std::vector<const Route*>& out) {
  const bool literals = !static_rules_.empty();
  if (literals) {
    prepare_static_index();
    static_index_.prefetch(hash);
  }
  if (!tree_.is_empty()) {
    tree_.for_each_match(path_and_query, [&](const RouteMatcher& routes) { routes.match(out); });
  }
  // The index was not prepared in this case, so it must not be searched.
  if (!literals) {
    return;
  }
  if (const auto* entry = static_index_.find(path_and_query, hash)) {
    entry->second.match(out);
  }
}

void PathAndQueryMatcher::trace(std::string_view path_and_query, std::vector<Trace>& out) {
  out.push_back(tree_trace(
      tree_, path_and_query, trace_info::PathAndQueryRegex{},
      [](const RouteMatcher& routes, std::vector<Trace>& children) { routes.trace(children); }));
  Trace literal{false,
                true,
                static_rules_.size(),
                trace_info::PathAndQueryStatic{std::string(path_and_query)},
                {}};
  if (auto it = static_rules_.find(path_and_query); it != static_rules_.end()) {
    it->second.trace(literal.children);
    literal.matched = !literal.children.empty();
  }
  out.push_back(std::move(literal));
}

void PathAndQueryMatcher::prepare_static_index() {
  if (!static_index_.valid()) {
    static_index_.rebuild(static_rules_);
  }
}

void PathAndQueryMatcher::prepare_indexes() {
  if (!static_rules_.empty()) {
    prepare_static_index();
  }
  // The base walk visits only the tree, which is why the literal index is built separately above.
  LevelParts::prepare_indexes();
}

PathAndQueryMatcher PathAndQueryMatcher::clone() const {
  PathAndQueryMatcher copy;
  copy.tree_ = tree_.clone();
  // Copying the lists shares the routes themselves through their shared pointers. static_index_ is
  // left out because it was built for this object's map, not the copy's.
  copy.static_rules_ = static_rules_;
  copy.count_ = count_;
  return copy;
}

}  // namespace mavlen::router::request_matcher
