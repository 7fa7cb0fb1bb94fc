#pragma once

// What every level of the matcher chain offers, stated once.
//
// The chain, top to bottom: SchemeMatcher -> HostMatcher -> MethodMatcher -> HeaderMatcher ->
// PathAndQueryMatcher -> RouteMatcher. A level reads one input from the request (the whole
// request and the header condition memo for the upper levels, the matching path and query for the
// path level, nothing for the route lists) and offers:
//   insert(const RouteRef&)                  puts the route into the branch (or branches) for it
//   remove(rule_id) -> bool                  takes the rule's routes out; true when it held some
//   match(input..., out)                     appends the matching routes, in chain order
//   trace(input..., out)                     appends the level's decisions for the request
//   cache(budget, level) -> remaining        ahead-of-time compilation of tree expressions
//   prepare_indexes()                        builds now the lookup indexes a first match would
//   len(), is_empty(), clone()
// Branches are created empty the first time their key is used and owned by their parent. The
// chain is not thread-safe: lookups fill the trees' memo and the header condition memo.

#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "regex_radix_tree/regex_radix_tree.h"
#include "router/request_matcher/route_matcher.h"

namespace mavlen::http {
struct Request;
}

namespace mavlen::router::request_matcher {

template <class Level, class... Input>
concept MatcherLevel = std::movable<Level> && std::is_nothrow_move_constructible_v<Level> &&
    requires(Level& level, const Level& view, const RouteRef& ref, std::string_view rule_id,
             std::uint64_t budget, std::vector<const Route*>& routes, std::vector<Trace>& traces,
             Input&... input) {
  level.insert(ref);
  { level.remove(rule_id) } -> std::same_as<bool>;
  level.match(input..., routes);
  level.trace(input..., traces);
  { level.cache(budget, budget) } -> std::same_as<std::uint64_t>;
  level.prepare_indexes();
  { view.len() } -> std::same_as<std::uint64_t>;
  { view.is_empty() } -> std::same_as<bool>;
  { view.clone() } -> std::same_as<Level>;
};

// A level matched on the whole request (scheme, host, method, header).
template <class Level>
concept RequestLevel = MatcherLevel<Level, const http::Request, HeaderConditions>;

namespace detail {
template <class Store>
void prepare_part(regex_radix_tree::RegexRadixTree<Store>& tree) {
  tree.prepare_indexes([](Store& store) { store.prepare_indexes(); });
}
template <class Part>
void prepare_part(Part& part) {
  part.prepare_indexes();
}
}  // namespace detail

// The part of a level that does not depend on how it branches: the route count, and the
// ahead-of-time walks over its parts (sub-levels and regex trees). `Derived::for_each_part(visit)`
// calls `visit(part)` for every part, in the order the budget is handed out.
template <class Derived>
class LevelParts {
 public:
  // Hands the budget to each part in turn, one unit per expression compiled, and returns what is
  // left. An empty budget compiles nothing: the walk stops as soon as it is spent, and a level
  // given none returns at once.
  std::uint64_t cache(std::uint64_t budget, std::uint64_t level) {
    if (budget == 0) {
      return 0;
    }
    static_cast<Derived&>(*this).for_each_part([&](auto& part) {
      if (budget != 0) {
        budget = part.cache(budget, level);
      }
    });
    return budget;
  }

  // Builds now every lookup index below that a first match would build.
  void prepare_indexes() {
    static_cast<Derived&>(*this).for_each_part([](auto& part) { detail::prepare_part(part); });
  }

  // Routes inserted and not removed (a route in several branches counts once).
  std::uint64_t len() const { return count_; }
  bool is_empty() const { return count_ == 0; }

 protected:
  std::uint64_t count_ = 0;
};

}  // namespace mavlen::router::request_matcher
