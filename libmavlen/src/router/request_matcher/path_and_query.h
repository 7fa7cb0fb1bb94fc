#pragma once

// Path-and-query level: routes whose compiled path and query is a marker string live in a regex
// radix tree keyed on its pattern; literal ones in a hash map keyed on the text. A request is
// matched on its matching path and query (the normalised, possibly lower-cased text).

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regex_radix_tree/regex_radix_tree.h"
#include "router/request_matcher/level.h"
#include "router/request_matcher/route_matcher.h"
#include "router/request_matcher/text_lookup_index.h"

namespace mavlen::router::request_matcher {

class PathAndQueryMatcher : public LevelParts<PathAndQueryMatcher> {
 public:
  using Tree = regex_radix_tree::RegexRadixTree<RouteMatcher>;
  using StaticRules = std::unordered_map<std::string, RouteMatcher, TextHash, std::equal_to<>>;

  PathAndQueryMatcher();

  void insert(const RouteRef& ref);
  // Tries the tree, then the route lists; an emptied list is dropped.
  bool remove(std::string_view rule_id);
  // The routes of the tree leaves matching `path_and_query` (tree order), then those of the
  // literal list for exactly that text.
  void match(std::string_view path_and_query, std::vector<const Route*>& out);
  // The same, given path_hash(path_and_query).
  void match(std::string_view path_and_query, std::size_t hash, std::vector<const Route*>& out);
  // The hash the literal lookup uses; one per request serves every branch's matcher.
  static std::size_t path_hash(std::string_view path_and_query) {
    return TextLookupIndex<StaticRules>::hash_of(path_and_query);
  }
  // The tree's decisions for `path_and_query`, then one decision for the literal lists (entered
  // when one is keyed by exactly that text).
  void trace(std::string_view path_and_query, std::vector<Trace>& out);
  // The literal lookup index, then the tree's (see LevelParts::prepare_indexes).
  void prepare_indexes();
  PathAndQueryMatcher clone() const;

  Tree& regex_tree_rule() { return tree_; }
  const Tree& regex_tree_rule() const { return tree_; }
  const StaticRules& static_rules() const { return static_rules_; }

 private:
  friend class LevelParts<PathAndQueryMatcher>;
  // Only the tree: route lists hold no expressions, so the budget passes them unchanged.
  template <class Visit>
  void for_each_part(Visit&& visit) {
    visit(tree_);
  }
  void prepare_static_index();
  Tree tree_;
  StaticRules static_rules_;
  // Lookups in static_rules_ (text_lookup_index.h); rebuilt by the first match after a change.
  TextLookupIndex<StaticRules> static_index_;
};

}  // namespace mavlen::router::request_matcher
