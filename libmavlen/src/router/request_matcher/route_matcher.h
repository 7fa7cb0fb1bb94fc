#pragma once

// The last level of the matcher chain (level.h): a plain list of routes, and the pieces every
// level shares (how a route travels down the chain, the options of the chain's regex trees).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "regex_radix_tree/tree_context.h"
#include "router/route.h"

namespace mavlen::router {
struct Trace;
}

namespace mavlen::router::request_matcher {

class HeaderConditions;

// A route on its way down the chain. Routes are shared between the branches one insert reaches
// (a route listing several methods sits in each of their branches) and never change once built.
struct RouteRef {
  std::shared_ptr<const Route> route;
  // The router's table of header conditions, where the header level interns its conditions.
  HeaderConditions* conditions = nullptr;
};

// Options of every regex tree in the chain: compile errors go to the engine log as
// "Cannot create regex: {error}", and each tree keeps at most kTreeMemoCapacity expressions
// compiled during lookups (see regex_radix_tree/tree_context.h).
inline constexpr std::uint64_t kTreeMemoCapacity = 1024;
regex_radix_tree::TreeOptions tree_options();

// Hash for maps keyed by text that are looked up with string_view.
//
// Deliberately not noexcept: the standard library then keeps each key's hash beside it, so a
// lookup compares hashes before it reaches for a key's text (for the large literal path maps that
// saves a cache miss per entry in the bucket) and rehashing does not hash every key again.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};

class RouteMatcher {
 public:
  void insert(const RouteRef& ref);
  // Drops every route whose id equals `rule_id`.
  bool remove(std::string_view rule_id);
  // All routes, in insertion order.
  void match(std::vector<const Route*>& out) const;
  // One "storage" decision holding every route.
  void trace(std::vector<Trace>& out) const;
  // A list holds no expressions: the budget passes unchanged, and there is no index to build.
  std::uint64_t cache(std::uint64_t budget, std::uint64_t /*level*/) const { return budget; }
  void prepare_indexes() const {}
  std::uint64_t len() const { return routes_.size(); }
  bool is_empty() const { return routes_.empty(); }
  RouteMatcher clone() const { return *this; }

  const std::vector<std::shared_ptr<const Route>>& routes() const { return routes_; }

 private:
  std::vector<std::shared_ptr<const Route>> routes_;
};

}  // namespace mavlen::router::request_matcher
