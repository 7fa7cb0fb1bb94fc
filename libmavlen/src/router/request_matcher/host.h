#pragma once

// Host level: literal hosts in a hash map, host patterns in a regex radix tree whose leaves hold
// the method level, and routes without host in `any_host`. Routes naming a host hide the routes
// without host: `any_host` is consulted only when no host branch yields a route.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regex_radix_tree/regex_radix_tree.h"
#include "router/request_matcher/level.h"
#include "router/request_matcher/method.h"

namespace mavlen::router::request_matcher {

class HostMatcher : public LevelParts<HostMatcher> {
 public:
  using Tree = regex_radix_tree::RegexRadixTree<MethodMatcher>;
  using StaticHosts = std::unordered_map<std::string, MethodMatcher, TextHash, std::equal_to<>>;

  HostMatcher();

  void insert(const RouteRef& ref);
  // Tries any_host, then the tree, then the literal hosts, and stops at the first that held the
  // rule; an emptied literal host branch is dropped.
  bool remove(std::string_view rule_id);
  // When the request has a host: the routes of the tree leaves matching it (tree order), then
  // those of the literal branch for exactly that host; when these are none, or the request has
  // no host, the routes of any_host.
  void match(const http::Request& request, HeaderConditions& conditions,
             std::vector<const Route*>& out);
  // One decision per literal host branch, then (request with a host) the tree's decisions and,
  // when no literal host equals it, a decision for it that was not carried out; any_host's
  // decisions last, when all these found no route.
  void trace(const http::Request& request, HeaderConditions& conditions, std::vector<Trace>& out);
  HostMatcher clone() const;

  const StaticHosts& static_hosts() const { return static_hosts_; }
  Tree& regex_tree_rule() { return tree_; }
  const Tree& regex_tree_rule() const { return tree_; }
  const MethodMatcher& any_host() const { return any_host_; }
  MethodMatcher& any_host() { return any_host_; }

 private:
  friend class LevelParts<HostMatcher>;
  template <class Visit>
  void for_each_part(Visit&& visit) {
    visit(tree_);
    for (auto& [host, branch] : static_hosts_) {
      visit(branch);
    }
    visit(any_host_);
  }

  StaticHosts static_hosts_;
  Tree tree_;
  MethodMatcher any_host_;
};

}  // namespace mavlen::router::request_matcher
